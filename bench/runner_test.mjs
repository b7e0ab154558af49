// The runner's judgement of figures: node --test bench/runner_test.mjs
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {figures, programs} from './benchmarks.mjs';
import {judge, normalise, ratioOf, selectPrograms} from './runner.mjs';

test('targets are judged on the value or on the ratio', () => {
  const cases = [
    // target, value, ratio, expected
    ['ratio <= 2', 5, 1.9, true],
    ['ratio <= 2', 5, 2.1, false],
    ['< 200', 199.9, undefined, true],
    ['< 200 us', 200, undefined, false],
    ['< 2 %', 1.5, undefined, true],
    ['>= 50 MB/s', 16, undefined, false],
    ['within 3x of the limit', 100, 2.9, true],
    ['within 3x', 1, 3.5, false],
    ['0', 0, undefined, true],
    ['0', 2, undefined, false],
    ['ratio <= 2', 5, undefined, false],  // no limit measured: not a pass
    ['as fast as it goes', 1, 1, null],   // not a comparison: not judged
    [undefined, 1, 1, null],
  ];
  for (const [target, value, ratio, want] of cases) {
    assert.equal(judge(target, value, ratio), want, `${target} with value ${value}, ratio ${ratio}`);
  }
});

test('ratios count how many times the limit the figure costs', () => {
  assert.equal(ratioOf(30, 10, true), 3);    // a time three times the limit's
  assert.equal(ratioOf(5, 10, false), 2);    // a rate half the limit's
  assert.equal(ratioOf(5, undefined, true), undefined);
  assert.equal(ratioOf(0, 10, false), undefined);
});

test('benchmark names match with or without fixed iterations and real time', () => {
  assert.equal(normalise('BM_X/state_get/iterations:20000/real_time'), 'BM_X/state_get');
  assert.equal(normalise('BM_IVFReader/65536'), 'BM_IVFReader/65536');
});

test('every figure names a listed program and a field', () => {
  const names = new Set(programs.map((p) => p.name));
  assert.equal(names.size, programs.length, 'program names are unique');
  for (const f of figures) {
    for (const ref of [f.from, f.limit].filter(Boolean)) {
      assert.ok(names.has(ref.slice(0, ref.indexOf(':'))), `${f.name}: ${ref}`);
    }
    assert.ok(f.field && f.unit, f.name);
  }
});

test('a program run only when named is left out of a whole run', () => {
  const list = [{name: 'a'}, {name: 'long', whenNamed: true}, {name: 'b'}];
  assert.deepEqual(selectPrograms(list, null).map((p) => p.name), ['a', 'b']);
  assert.deepEqual(selectPrograms(list, new Set(['long'])).map((p) => p.name), ['long']);
  assert.deepEqual(selectPrograms(list, new Set(['a', 'long'])).map((p) => p.name), ['a', 'long']);
});
