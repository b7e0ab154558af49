// The record decoders of the core's protocols, on any text: control-channel messages, file
// offers, clipboard snapshots, signalling messages and the service's session reply, UI shell
// commands and platform replies, and helper monitor lists. None crashes, and a record that
// decodes is written back in a form that decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/clipboard_ops.h"
#include "core/dc_json.h"
#include "core/file_transfer.h"
#include "core/ipc.h"
#include "core/media_bridge.h"
#include "core/native_input.h"
#include "core/session_service.h"
#include "core/ws_message.h"
#include "fuzz/fuzz_input.h"

namespace {

using namespace kelto::core;

void controlMessage(std::string_view text) {
  auto m = decodeDC(text);
  if (!m) return;
  auto again = decodeDC(encodeDC(*m));
  if (!again || !(*again == *m)) std::abort();
}

void signalMessage(std::string_view text) {
  auto m = decodeWsMessage(text);
  if (!m) return;
  (void)validateMediaSignal(*m);
  auto again = decodeWsMessage(encodeWsMessage(*m));
  if (!again || again->Type != m->Type || again->Code != m->Code || again->SDP != m->SDP ||
      again->Candidate != m->Candidate || again->Data != m->Data || again->Error != m->Error) {
    std::abort();
  }
}

void sessionReply(std::string_view text) {
  for (int status : {200, 201, 404, 500}) {
    auto r = parseCreateSessionReply(status, text);
    if (r && (r->Code.empty() || r->Token.empty() || r->WSURL.empty())) std::abort();
    if (r) {
      std::string out;
      kelto::json::Writer w(out);
      w.beginArray();
      for (const auto& s : r->ICEServers)
        writeIceServer(w, s);
      w.endArray();
      auto doc = kelto::json::parse(out);
      std::vector<iceServer> back;
      if (!doc || !readIceServers(*doc, back) || back != r->ICEServers) std::abort();
    }
  }
}

void uiCommand(std::string_view text) {
  auto c = decodeIpcCmd(text);
  if (c) {
    ipcResp r{c->ID, false, c->Method, std::nullopt};
    if (!c->Params.empty()) r.Data = c->Params;
    if (!kelto::json::parse(encodeIpcResp(r))) std::abort();
  }
  (void)decodeBridgeReply(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kelto::fuzz::asText(data, size);
  controlMessage(text);
  signalMessage(text);
  sessionReply(text);
  uiCommand(text);
  std::uint32_t id = 0;
  (void)decodeFileOffer(text, id);
  (void)decodeClipboardSnapshot(text);
  if (monitorsFromReply(std::string(text)).empty()) std::abort();
  return 0;
}
