/*
 * Answers the viewer's clipboard requests and keeps track of received files until they are put on
 * the clipboard. handle parses and checks a message, then passes it to get, set, readFile or
 * commit, which reach the clipboard through ops_ and outgoing files through store_. Received files
 * come in through record and stay in received_ until they are evicted, discarded or the channel
 * closes. The clipboard's revision number ties the steps together: content is refused when the
 * revision moved between reading it and answering. handleMu_ serializes requests, mu_ guards the
 * received files, and where both are held handleMu_ is taken first.
 */
#include "core/clipboard_channel.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "base/json.h"

namespace kelto::core {

namespace {

constexpr std::string_view kInvalidRequest = "invalid_request";
constexpr std::string_view kUnavailable = "clipboard_unavailable";
constexpr std::string_view kChanged = "clipboard_changed_or_expired";
constexpr std::string_view kTextTooLarge = "text_too_large";
constexpr std::string_view kUnknownOrIncomplete = "unknown_or_incomplete_file";

// Encoded once, on the first call; later calls return the same string.
const std::string& capabilities() {
  static const std::string text = json::encode(json::Object{{"files", true},
                                                            {"max_chunk", 16384},
                                                            {"max_files", 32},
                                                            {"max_text_bytes", 32768},
                                                            {"text", true},
                                                            {"version", 1}});
  return text;
}

// Walks the text one code point at a time and stops at the first bad sequence. Empty text is
// valid.
bool validUTF8(std::string_view s) {
  while (!s.empty()) {
    const auto [cp, len] = utf8::decode(s);
    if (cp == utf8::kInvalid) return false;
    s.remove_prefix(len);
  }
  return true;
}

std::string base64(std::string_view bytes) {
  // Every started group of 3 bytes gives 4 characters: 3 bytes need 4, 4 bytes need 8.
  // EVP_EncodeBlock also writes a closing zero byte, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  return out;
}

bool isClipboardRequest(std::string_view type) {
  return type == "clipboard.get" || type == "clipboard.set" || type == "clipboard.file.read" ||
         type == "clipboard.files.commit";
}

}  // namespace

void removeFileAndFolder(const std::string& path) {
  ::unlink(path.c_str());
  // A bare file name, or a file directly under the root, has no folder to remove. rmdir fails on a
  // folder that still has entries, so other files in it survive.
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return;
  ::rmdir(path.substr(0, slash).c_str());
}

// Holds the fields of the four request types together; a field the message leaves out keeps its
// default.
struct clipboardChannel::request {
  std::string requestID;
  bool files = false;
  std::string sinceRevision;
  std::string manifestID;
  std::string id;
  std::int64_t offset = 0;
  std::int64_t length = 0;
  std::vector<std::uint32_t> ids;
  std::string text;
};

clipboardChannel::clipboardChannel(std::unique_ptr<cliptransfer::Store> store,
                                   clipboardOperations ops, std::function<bool()> allowed,
                                   std::function<void(std::string_view)> send)
    : store_(std::move(store)),
      ops_(std::move(ops)),
      allowed_(std::move(allowed)),
      send_(std::move(send)) {}

clipboardChannel::~clipboardChannel() {
  close();
}

// Asks allowed_ anew each time, so permission withdrawn during a request takes effect at the next
// check.
bool clipboardChannel::active() const {
  return !closed_.load() && allowed_();
}

void clipboardChannel::announce() {
  reply("clipboard.capabilities", capabilities());
}

void clipboardChannel::reply(std::string_view type, std::string_view payload,
                             std::string_view text) {
  if (closed_.load() || !allowed_()) return;
  dcJSON m;
  m.Type = type;
  m.Data = payload;
  m.Text = text;
  const std::string encoded = encodeDC(m);
  // An oversized message is dropped without an error to the viewer, which is why get measures its
  // text message before calling reply. The limit applies to the encoded form, escapes included.
  if (encoded.size() > controlChannel::kMaxTextMessage) return;
  send_(encoded);
}

void clipboardChannel::fail(std::string_view requestID, std::string_view code) {
  reply("clipboard.error", json::encode(json::Object{{"code", code}, {"request_id", requestID}}));
}

// Returns false only for a type that isn't a clipboard request. True means the message is
// consumed, even when it was refused or the channel is inactive.
bool clipboardChannel::handle(const dcJSON& message) {
  std::lock_guard handling(handleMu_);
  if (!isClipboardRequest(message.Type)) return false;
  if (!active()) return true;

  request req;
  if (!message.Data.empty()) {
    auto doc = json::parse(message.Data);
    // A JSON null counts as an object with no fields; other non-object values are refused.
    bool ok = doc.has_value() && (doc->is_object() || doc->is_null());
    if (ok) {
      json::ObjectReader r(*doc);
      r.get("request_id", req.requestID)
          .get("files", req.files)
          .get("since_revision", req.sinceRevision)
          .get("manifest_id", req.manifestID)
          .get("id", req.id)
          .get("offset", req.offset)
          .get("length", req.length)
          .get("text", req.text)
          .visit("ids", [&](const json::Doc& v) {
            if (!v.is_array()) return false;
            req.ids.clear();
            for (const auto& e : v) {
              std::uint64_t id = 0;
              // An id of 4294967296 is refused here; the cast below would otherwise turn it into 0
              // and name another file.
              if (!json::toUint64(e, id) || id > std::numeric_limits<std::uint32_t>::max())
                return false;
              req.ids.push_back(static_cast<std::uint32_t>(id));
            }
            return true;
          });
      ok = r.ok();
    }
    if (!ok) {
      // The error carries an empty request id, because parsing may have failed before the id was
      // read.
      fail("", kInvalidRequest);
      return true;
    }
  }
  // An overlong request id is not echoed back; the error goes out with an empty one.
  if (req.requestID.size() > kClipboardMaxRequestID ||
      req.sinceRevision.size() > kClipboardMaxRevision) {
    fail("", kInvalidRequest);
    return true;
  }

  if (message.Type == "clipboard.get") {
    get(req);
  } else if (message.Type == "clipboard.set") {
    set(message, req);
  } else if (message.Type == "clipboard.file.read") {
    readFile(req);
  } else {
    commit(req);
  }
  return true;
}

void clipboardChannel::get(const request& req) {
  // Read before the content, so that a change during the reading shows up as a different number
  // afterwards.
  const std::string revision = std::to_string(ops_.revision());
  // A viewer that already has revision "42" while the clipboard is still at 42 gets a short answer
  // without content.
  if (!req.sinceRevision.empty() && req.sinceRevision == revision) {
    store_->Expire();
    reply("clipboard.unchanged",
          json::encode(json::Object{{"request_id", req.requestID}, {"revision", revision}}));
    return;
  }

  // Files win over text, but only when the viewer asked for them; otherwise the text path below
  // runs.
  if (req.files && ops_.hasFiles()) {
    auto paths = ops_.getFiles();
    if (!paths.ok()) {
      store_->Reset();
      fail(req.requestID, kUnavailable);
      return;
    }
    // The paths may belong to a newer clipboard than the revision read above. Sending them would
    // label new content with the old number.
    if (std::to_string(ops_.revision()) != revision) {
      store_->Reset();
      fail(req.requestID, kChanged);
      return;
    }
    auto manifest = store_->Snapshot(*paths, revision);
    if (!manifest.ok()) {
      fail(req.requestID, manifest.error().message);
      return;
    }
    std::string payload;
    json::Writer w(payload);
    w.beginObject().key("files").beginArray();
    for (const auto& f : manifest->Files) {
      w.beginObject()
          .field("id", f.ID)
          .field("name", f.Name)
          .field("size", f.Size)
          .field("mime", f.Mime)
          .endObject();
    }
    w.endArray()
        .field("manifest_id", manifest->ID)
        .field("request_id", req.requestID)
        .field("revision", revision)
        .endObject();
    reply("clipboard.files", payload);
    return;
  }

  // Drops any earlier file snapshot before the text is read, so it is gone even if reading the
  // text fails.
  store_->Reset();
  auto text = ops_.getText();
  if (!text.ok()) {
    fail(req.requestID, kUnavailable);
    return;
  }
  if (std::to_string(ops_.revision()) != revision) {
    fail(req.requestID, kChanged);
    return;
  }
  const std::string payload =
      json::encode(json::Object{{"request_id", req.requestID}, {"revision", revision}});
  if (text->size() > kClipboardMaxText) {
    fail(req.requestID, kTextTooLarge);
    return;
  }
  dcJSON m;
  m.Type = "clipboard.text";
  m.Data = payload;
  m.Text = *text;
  // The size check above counts raw bytes, but JSON escaping makes text longer: a newline takes
  // two characters. Measuring the whole message here gives the viewer an error where reply would
  // send nothing.
  if (encodeDC(m).size() > controlChannel::kMaxTextMessage) {
    fail(req.requestID, kTextTooLarge);
    return;
  }
  reply(m.Type, payload, *text);
}

void clipboardChannel::set(const dcJSON& message, const request& req) {
  // The message's own text takes precedence over the one in its data. If both are empty, the
  // clipboard is set to empty text.
  const std::string& text = message.Text.empty() ? req.text : message.Text;
  if (text.size() > kClipboardMaxText || !validUTF8(text)) {
    fail(req.requestID, kTextTooLarge);
    return;
  }
  // Checked again right before the clipboard is changed, since permission may have gone since
  // handle looked.
  if (!active()) return;
  if (!ops_.setText(text).ok()) {
    fail(req.requestID, kUnavailable);
    return;
  }
  // Reset only after the write succeeded; a failed write leaves the file snapshot in place.
  store_->Reset();
  // The revision is read after the write, so the viewer can send it as since_revision in its next
  // request.
  reply("clipboard.applied",
        json::encode(json::Object{{"ok", true},
                                  {"request_id", req.requestID},
                                  {"revision", std::to_string(ops_.revision())}}));
}

void clipboardChannel::readFile(const request& req) {
  const std::string revision = std::to_string(ops_.revision());
  // Passes the clipboard's current revision along with the manifest id, so the store can compare
  // it with the one given at Snapshot.
  auto chunk = store_->Read(req.manifestID, req.id, revision, req.offset, req.length);
  if (!chunk.ok()) {
    fail(req.requestID, chunk.error().message);
    return;
  }
  // Base64 enlarges the data by a third: 16384 bytes become 21848 characters.
  reply("clipboard.file.chunk", json::encode(json::Object{{"base64", base64(chunk->bytes)},
                                                          {"eof", chunk->eof},
                                                          {"id", req.id},
                                                          {"manifest_id", req.manifestID},
                                                          {"offset", req.offset},
                                                          {"request_id", req.requestID}}));
}

// Works in three steps: check the named files under mu_, publish them with the lock released, then
// mark them under mu_ again. The request is all or nothing; one bad id refuses the whole list.
void clipboardChannel::commit(const request& req) {
  if (req.ids.empty() || req.ids.size() > kClipboardMaxReceived) {
    fail(req.requestID, kInvalidRequest);
    return;
  }
  std::vector<std::string> paths;
  std::string revision;
  {
    std::lock_guard lock(mu_);
    std::set<std::uint32_t> named;
    bool ok = true;
    for (auto id : req.ids) {
      auto it = received_.find(id);
      // Inserting into the set catches repeats, so ids 3, 3 fail just like an unknown id.
      if (it == received_.end() || !named.insert(id).second) {
        ok = false;
        break;
      }
      const receivedFile& f = it->second;
      struct stat st {};
      // The file must still be a regular file of exactly the recorded size, so a missing or partly
      // written one is refused.
      if (::stat(f.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
          static_cast<std::int64_t>(st.st_size) != f.size) {
        ok = false;
        break;
      }
      // Files with a revision must agree on it, while files without one fit any list: "", "7", ""
      // gives "7", but "7", "8" fails.
      if (!f.revision.empty()) {
        if (revision.empty()) {
          revision = f.revision;
        } else if (revision != f.revision) {
          ok = false;
          break;
        }
      }
      paths.push_back(f.path);
    }
    if (!ok) {
      paths.clear();
      revision.clear();
    }
  }
  // The id list isn't empty, so no paths here means that a check above failed.
  if (paths.empty()) {
    fail(req.requestID, kUnknownOrIncomplete);
    return;
  }
  if (!active()) return;
  // When the files were recorded with a revision, the clipboard must still be at it; otherwise the
  // commit would overwrite something newer.
  if (!revision.empty() && std::to_string(ops_.revision()) != revision) {
    fail(req.requestID, kChanged);
    return;
  }
  if (!ops_.setFiles(paths).ok()) {
    fail(req.requestID, kUnavailable);
    return;
  }
  {
    std::lock_guard lock(mu_);
    for (auto id : req.ids) {
      // Looked up again because mu_ was released in between and record or discard may have removed
      // the entry. The mark keeps forget from deleting a file the clipboard now refers to.
      auto it = received_.find(id);
      if (it != received_.end()) it->second.published = true;
    }
  }
  store_->Reset();
  reply("clipboard.applied",
        json::encode(json::Object{{"ok", true},
                                  {"request_id", req.requestID},
                                  {"revision", std::to_string(ops_.revision())}}));
}

// Deletes only the file on disk; the caller holds mu_ and removes or replaces the entry itself.
void clipboardChannel::forget(receivedFile& f) {
  if (f.temporary && !f.published) removeFileAndFolder(f.path);
}

void clipboardChannel::record(std::uint32_t id, const std::string& path, std::int64_t size,
                              const std::string& revision, bool temporary) {
  std::lock_guard lock(mu_);
  if (closed_.load()) {
    // After close nothing is kept, so a temporary file with a revision is deleted at once. One
    // without a revision stays on disk, just as it would when recorded below.
    if (temporary && !revision.empty()) removeFileAndFolder(path);
    return;
  }
  auto it = received_.find(id);
  if (it == received_.end()) {
    order_.push_back(id);
  } else if (it->second.path != path) {
    // Same id, new path: the old file is no longer reachable and is cleaned up. With an unchanged
    // path the file must stay, since the new entry describes it. The id keeps its place in order_
    // either way.
    forget(it->second);
  }
  // A file without a revision starts out as published, so forget never deletes it.
  received_[id] = receivedFile{path, size, revision, temporary, revision.empty()};
  // Evicts in the order ids were first recorded, keeping order_ and received_ in step.
  while (order_.size() > kClipboardMaxReceived) {
    const std::uint32_t oldest = order_.front();
    order_.erase(order_.begin());
    auto old = received_.find(oldest);
    if (old != received_.end()) {
      forget(old->second);
      received_.erase(old);
    }
  }
}

// An unknown id changes nothing. A published file loses its entry but stays on disk.
void clipboardChannel::discard(std::uint32_t id) {
  std::lock_guard lock(mu_);
  auto it = received_.find(id);
  if (it != received_.end()) {
    forget(it->second);
    received_.erase(it);
  }
  std::erase(order_, id);
}

bool clipboardChannel::hasReceived(std::uint32_t id) {
  std::lock_guard lock(mu_);
  return received_.contains(id);
}

void clipboardChannel::close() {
  // Set before waiting for the lock, so a request still running stops at its next active check and
  // its replies are dropped.
  closed_.store(true);
  // Waits for the running request to finish, so the store isn't reset while it is being used. A
  // repeated close, as from the destructor, finds nothing left to remove.
  std::lock_guard handling(handleMu_);
  store_->Reset();
  std::lock_guard lock(mu_);
  for (auto& [id, f] : received_)
    forget(f);
  received_.clear();
  order_.clear();
}

}  // namespace kelto::core
