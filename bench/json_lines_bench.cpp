// JSON lines as the two protocols carry them: the UI shell's command lines decoded and the
// core's responses and "state" events encoded (core/ipc), the control channel's input messages
// decoded and encoded (core/dc_json), and the shared parser and writer underneath (base/json).
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "base/json.h"
#include "core/dc_json.h"
#include "core/ipc.h"

using namespace kelto;
using namespace kelto::core;

namespace {

constexpr std::string_view kCommand =
    R"({"type":"cmd","id":4711,"method":"session.approve","params":{"accept":true,"approval_id":7}})";
constexpr std::string_view kMouseMove =
    R"({"type":"mouse","event":"move","x":1279,"y":719,"w":1920,"h":1080})";
constexpr std::string_view kKeyText =
    R"({"type":"text","text":"Olá, técnico! <teste> & mais","data":{"source":"paste"}})";

ipcSnapshot snapshot() {
  ipcSnapshot s;
  s.version = "2.1.4";
  s.code = "482913";
  s.status = "Aguardando conexão...";
  s.server = "Online";
  s.approvalPending = true;
  s.approvalID = 7;
  s.approval = R"({"code":"482913","data":{"name":"Técnico","email":"t@example.com"}})";
  s.tech = R"({"avatar":"","email":"t@example.com","name":"Técnico"})";
  return s;
}

void BM_IpcDecodeCommand(benchmark::State& state) {
  for (auto _ : state) {
    auto c = decodeIpcCmd(kCommand);
    if (!c) {
      state.SkipWithError("decode failed");
      return;
    }
    benchmark::DoNotOptimize(c->Params.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCommand.size()));
}
BENCHMARK(BM_IpcDecodeCommand);

// "state.get": the response that carries the snapshot.
void BM_IpcEncodeStateResponse(benchmark::State& state) {
  const ipcSnapshot s = snapshot();
  std::size_t bytes = 0;
  for (auto _ : state) {
    ipcResp r;
    r.ID = 4711;
    r.Data = encodeSnapshot(s);
    const std::string line = encodeIpcResp(r);
    bytes += line.size();
    benchmark::DoNotOptimize(line.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_IpcEncodeStateResponse);

// The "state" event: the snapshot's JSON carried as a string.
void BM_IpcEncodeStateEvent(benchmark::State& state) {
  const ipcSnapshot s = snapshot();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string line = encodeEvent("state", encodeSnapshot(s));
    bytes += line.size();
    benchmark::DoNotOptimize(line.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_IpcEncodeStateEvent);

void dcDecode(benchmark::State& state, std::string_view text) {
  for (auto _ : state) {
    auto m = decodeDC(text);
    if (!m) {
      state.SkipWithError("decode failed");
      return;
    }
    benchmark::DoNotOptimize(m->X);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
void BM_ControlDecodeMouseMove(benchmark::State& s) {
  dcDecode(s, kMouseMove);
}
void BM_ControlDecodeText(benchmark::State& s) {
  dcDecode(s, kKeyText);
}
BENCHMARK(BM_ControlDecodeMouseMove);
BENCHMARK(BM_ControlDecodeText);

// The request line the input bridge writes to kelto-input for a mouse move.
void BM_ControlEncodeMouseMove(benchmark::State& state) {
  const dcJSON m = *decodeDC(kMouseMove);
  std::string line;
  for (auto _ : state) {
    line.clear();
    appendDC(line, m);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ControlEncodeMouseMove);

// The shared layer alone: parse a command line into a document, and write a string that needs
// escaping.
void BM_JsonParseLine(benchmark::State& state) {
  for (auto _ : state) {
    auto d = json::parse(kCommand);
    if (!d) {
      state.SkipWithError("parse failed");
      return;
    }
    benchmark::DoNotOptimize(d->size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCommand.size()));
}
BENCHMARK(BM_JsonParseLine);

void BM_JsonAppendString(benchmark::State& state) {
  const std::string text(1024, 'a');
  std::string mixed = text + "<b>Olá & até</b>\n" + text;
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::appendString(out, mixed);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mixed.size()));
}
BENCHMARK(BM_JsonAppendString);

}  // namespace

BENCHMARK_MAIN();
