// Runs the benchmark programs of benchmarks.mjs, prints the table of figures with their limits,
// ratios and targets, and writes bench/results.json. Started by bench/run.sh, which builds the
// programs first; `node bench/runner.mjs --targets` prints the CMake targets to build.
//
// Options: --build DIR (build folder, default build-bench), --quick (short runs, one
// repetition), --only a,b (only these programs), --out FILE (default bench/results.json);
// --markdown FILE prints the figures of a results file as a Markdown table (for README.md),
// with --match / --exclude REGEX to choose figures by name.
import {spawnSync} from 'node:child_process';
import {existsSync, mkdirSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

import {figures, programs} from './benchmarks.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

function parseArgs(argv) {
  const o = {build: 'build-bench', quick: false, only: null, out: 'bench/results.json', targets: false};
  for (let i = 0; i < argv.length; ++i) {
    const a = argv[i];
    if (a === '--build') o.build = argv[++i];
    else if (a === '--quick') o.quick = true;
    else if (a === '--only') o.only = new Set(argv[++i].split(','));
    else if (a === '--out') o.out = argv[++i];
    else if (a === '--targets') o.targets = true;
    else if (a === '--markdown') o.markdown = argv[++i];
    else if (a === '--match') o.match = new RegExp(argv[++i]);
    else if (a === '--exclude') o.exclude = new RegExp(argv[++i]);
    else throw new Error(`unknown option ${a}`);
  }
  return o;
}

// Machine-specific strings (folders, host and user names) never reach results.json.
function scrub(value, build) {
  const pairs = [
    [path.resolve(root, build), build],
    [root, '.'],
    [os.homedir(), '~'],
  ].filter(([from]) => from && from.length > 1);
  const walk = (v) => {
    if (typeof v === 'string') {
      if (v === os.hostname()) return 'host';
      let s = v;
      for (const [from, to] of pairs) s = s.split(from).join(to);
      return s;
    }
    if (Array.isArray(v)) return v.map(walk);
    if (v && typeof v === 'object') {
      return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, walk(x)]));
    }
    return v;
  };
  return walk(value);
}

// "BM_X/arg/iterations:100/real_time" and "BM_X/arg" name the same benchmark.
const normalise = (name) =>
  name.split('/').filter((p) => !/^(iterations:\d+|real_time|manual_time|repeats:\d+|min_time:.*)$/.test(p)).join('/');

const toNs = {ns: 1, us: 1e3, ms: 1e6, s: 1e9};

// The benchmarks of one Google Benchmark JSON report by normalised name, the median of the
// repetitions where there are several.
function indexGbench(report) {
  const byName = new Map();
  for (const b of report.benchmarks ?? []) {
    const name = normalise(b.run_name ?? b.name);
    if (b.run_type === 'aggregate') {
      if (b.aggregate_name === 'median') byName.set(name, b);
    } else if (!byName.has(name) || byName.get(name).run_type !== 'aggregate') {
      byName.set(name, b);
    }
  }
  return byName;
}

function fieldOf(b, field) {
  if (!b || b.error_occurred) return undefined;
  const unit = toNs[b.time_unit ?? 'ns'] ?? 1;
  if (field === 'cpu_ns') return b.cpu_time * unit;
  if (field === 'real_ns') return b.real_time * unit;
  const v = b[field];
  return typeof v === 'number' ? v : undefined;
}

// Targets: "[ratio] OP NUMBER [unit]" with OP one of < <= > >= =, compared with the ratio or
// with the value; "within Nx ..." is "ratio <= N"; a bare number asks for that value exactly.
// Anything else is reported but not judged.
function judge(target, value, ratio) {
  if (!target) return null;
  const within = /^\s*within\s+([0-9.]+)\s*x\b/i.exec(target);
  const bare = /^\s*(-?[0-9.]+)\s*$/.exec(target);
  const m = within ? [null, 'ratio', '<=', within[1]]
      : bare ? [null, undefined, '=', bare[1]]
      : /^\s*(ratio\s*)?(<=|<|>=|>|=)\s*(-?[0-9.]+)/i.exec(target);
  if (!m) return null;
  const x = m[1] ? ratio : value;
  if (x === undefined || x === null || Number.isNaN(x)) return false;
  const n = Number(m[3]);
  return {'<': x < n, '<=': x <= n, '>': x > n, '>=': x >= n, '=': x === n}[m[2]];
}

// Ratio to the limit, as "how many times the limit's cost": value/limit when lower is
// better (times), limit/value when higher is better (rates).
function ratioOf(value, limit, lowerIsBetter) {
  if (value === undefined || limit === undefined || limit === null || !value || !limit) return undefined;
  return lowerIsBetter ? value / limit : limit / value;
}

function gbenchArgs(quick) {
  return quick
      ? ['--benchmark_min_time=0.05', '--benchmark_repetitions=1']
      : ['--benchmark_min_time=0.5', '--benchmark_repetitions=3', '--benchmark_report_aggregates_only=true'];
}

function commandLine(p, build) {
  return p.command.replaceAll('{build}', build).split(/\s+/).filter(Boolean);
}

function runProgram(p, opts, scratch) {
  const argv = commandLine(p, opts.build);
  if (opts.quick && p.quick) argv.push(...p.quick.split(/\s+/).filter(Boolean));
  const exe = argv[0].includes('/') ? path.resolve(root, argv[0]) : argv[0];
  const needs = p.needs ? path.resolve(root, p.needs) : argv[0].includes('/') ? exe : null;
  const started = Date.now();
  const loadBefore = os.loadavg()[0];
  const result = {name: p.name, kind: p.kind, command: p.command, load_before: round(loadBefore)};
  if (needs && !existsSync(needs)) {
    result.status = p.optional ? 'skipped' : 'missing';
    return result;
  }
  let child;
  if (p.kind === 'gbench') {
    const out = path.join(scratch, `${p.name}.json`);
    rmSync(out, {force: true});
    child = spawnSync(exe, [...argv.slice(1), ...gbenchArgs(opts.quick), `--benchmark_out=${out}`,
                             '--benchmark_out_format=json'],
                      {cwd: root, stdio: ['ignore', 'inherit', 'inherit'], timeout: 30 * 60 * 1000});
    if (existsSync(out)) {
      try {
        const report = JSON.parse(readFileSync(out, 'utf8'));
        const {executable, host_name, ...context} = report.context ?? {};
        result.context = context;
        result.benchmarks = report.benchmarks ?? [];
      } catch (e) {
        result.output_error = String(e.message);
      }
    }
  } else {
    child = spawnSync(exe, argv.slice(1), {cwd: root, stdio: ['ignore', 'pipe', 'inherit'],
                                          encoding: 'utf8', timeout: (p.minutes ?? 30) * 60 * 1000,
                                          env: {...process.env, KELTO_BENCH_QUICK: opts.quick ? '1' : ''}});
    result.lines = [];
    for (const line of (child.stdout ?? '').split('\n')) {
      if (!line.trim().startsWith('{')) continue;
      try {
        result.lines.push(JSON.parse(line));
      } catch {
        // not one of the figures: ignored
      }
    }
  }
  result.seconds = round((Date.now() - started) / 1000);
  result.load_after = round(os.loadavg()[0]);
  result.status = child.error ? `error: ${child.error.code ?? child.error.message}`
      : child.status === 77 ? 'skipped'
      : child.status !== 0 ? `exit ${child.status ?? child.signal}`
      : result.output_error ? 'bad output' : 'ok';
  return result;
}

// Four significant digits are more than the runs repeat.
function round(x) {
  if (typeof x !== 'number' || !Number.isFinite(x)) return x;
  return Number(x.toPrecision(4));
}

function collectFigures(runs) {
  const indexes = new Map();
  for (const r of runs) {
    if (r.kind === 'gbench' && r.benchmarks) indexes.set(r.name, indexGbench({benchmarks: r.benchmarks}));
  }
  const lookup = (ref) => {
    const at = ref.indexOf(':');
    return indexes.get(ref.slice(0, at))?.get(normalise(ref.slice(at + 1)));
  };
  const loadOf = (name) => {
    const r = runs.find((x) => x.name === name);
    return r ? Math.max(r.load_before ?? 0, r.load_after ?? 0) : undefined;
  };
  const out = [];
  for (const f of figures) {
    const program = f.from.slice(0, f.from.indexOf(':'));
    if (!runs.some((r) => r.name === program)) continue;
    const lowerIsBetter = f.lowerIsBetter ?? true;
    const scale = f.scale ?? 1;
    const raw = fieldOf(lookup(f.from), f.field);
    const value = raw === undefined ? undefined : raw * scale;
    let limit;
    if (f.limit) {
      const l = fieldOf(lookup(f.limit), f.limitField ?? f.field);
      limit = l === undefined ? undefined : l * scale;
    }
    const ratio = ratioOf(value, limit, lowerIsBetter);
    out.push({name: f.name, value: round(value), unit: f.unit, limit: round(limit),
              limit_name: f.limitName, ratio: round(ratio), target: f.target,
              lower_is_better: lowerIsBetter, pass: value === undefined ? false : judge(f.target, value, ratio),
              program, load: loadOf(program)});
  }
  for (const r of runs) {
    for (const l of r.lines ?? []) {
      if (typeof l.name !== 'string' || typeof l.value !== 'number') continue;
      const lowerIsBetter = l.lower_is_better ?? true;
      const limit = typeof l.limit === 'number' ? l.limit : undefined;
      const ratio = ratioOf(l.value, limit, lowerIsBetter);
      out.push({name: l.name, value: round(l.value), unit: l.unit ?? '', limit: round(limit),
                limit_name: l.limit_name, ratio: round(ratio), target: l.target,
                lower_is_better: lowerIsBetter, pass: judge(l.target, l.value, ratio), program: r.name,
                load: Math.max(r.load_before ?? 0, r.load_after ?? 0)});
    }
  }
  return out;
}

function printTable(figs, runs) {
  const fmt = (x) => (x === undefined || x === null ? '-' : String(x));
  const rows = figs.map((f) => [f.name, fmt(f.value), f.unit ?? '', fmt(f.limit), fmt(f.ratio), f.target ?? '-',
                                f.pass === null || f.pass === undefined ? '-' : f.pass ? 'pass' : 'FAIL']);
  const head = ['figure', 'value', 'unit', 'limit', 'ratio', 'target', 'pass/fail'];
  const widths = head.map((h, i) => Math.max(h.length, ...rows.map((r) => [...r[i]].length)));
  const line = (r) => r.map((c, i) => (i === 1 || i === 3 || i === 4 ? c.padStart(widths[i]) : c.padEnd(widths[i])))
                         .join('  ');
  console.log('\n' + line(head));
  console.log(widths.map((w) => '-'.repeat(w)).join('  '));
  for (const r of rows) console.log(line(r));
  console.log('\nprograms:');
  for (const r of runs) {
    console.log(`  ${r.name.padEnd(16)} ${r.status.padEnd(10)} ${fmt(r.seconds).padStart(6)} s  load ${fmt(r.load_before)} -> ${fmt(r.load_after)}`);
  }
}

function markdown(file, opts) {
  const results = JSON.parse(readFileSync(path.resolve(file), 'utf8'));
  const fmt = (x) => (x === undefined || x === null ? '' : String(x));
  const cell = (x) => fmt(x).replaceAll('|', '\\|');
  console.log('| Figure | Value | Unit | Limit | Limit is | Ratio | Target | Result | Load |');
  console.log('|---|---:|---|---:|---|---:|---|---|---:|');
  for (const f of results.figures) {
    if ((opts.match && !opts.match.test(f.name)) || (opts.exclude && opts.exclude.test(f.name))) continue;
    const pass = f.pass === null || f.pass === undefined ? '' : f.pass ? 'pass' : '**miss**';
    console.log(`| ${[f.name, f.value, f.unit, f.limit, f.limit_name, f.ratio, f.target, pass, f.load].map(cell).join(' | ')} |`);
  }
  return 0;
}

// The programs named by --only; without it every program but those run only when named.
function selectPrograms(list, only) {
  return list.filter((p) => (only ? only.has(p.name) : !p.whenNamed));
}

function main() {
  const opts = parseArgs(process.argv.slice(2));
  if (opts.markdown) return markdown(opts.markdown, opts);
  const selected = selectPrograms(programs, opts.only);
  if (opts.targets) {
    console.log(selected.flatMap((p) => [p.target ?? []].flat()).join('\n'));
    return 0;
  }
  const scratch = path.resolve(root, opts.build, 'bench-out');
  mkdirSync(scratch, {recursive: true});
  const runs = [];
  for (const p of selected) {
    console.error(`== ${p.name}: ${p.command}`);
    runs.push(runProgram(p, opts, scratch));
  }
  const figs = collectFigures(runs);
  printTable(figs, runs);
  const results = scrub({
    generated: new Date().toISOString(),
    build: {type: 'Release', folder: opts.build},
    machine: {cpus: os.cpus().length, cpu_model: os.cpus()[0]?.model, os: `${os.type()} ${os.release()}`},
    mode: opts.quick ? 'quick' : 'full',
    figures: figs,
    programs: runs,
  }, opts.build);
  writeFileSync(path.resolve(root, opts.out), JSON.stringify(results, null, 1) + '\n');
  console.log(`\nwrote ${opts.out}`);
  const broken = runs.filter((r) => r.status !== 'ok' && r.status !== 'skipped');
  return broken.length ? 1 : 0;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  process.exitCode = main();
}

export {judge, normalise, ratioOf, selectPrograms};
