/*
 * Reads a file line by line and passes each line to applyLine, which parses a NAME=value pair and
 * sets it in the process environment.
 */
#include "config/dotenv.h"

#include <fcntl.h>
#include <stdio.h>

#include <cstdio>
#include <memory>
#include <string_view>

#include "base/env.h"
#include "base/fd.h"
#include "base/utf8.h"

namespace kelto::config {
namespace {

constexpr std::size_t kMaxLine = 64 * 1024;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

void applyLine(std::string_view raw) {
  std::string_view line = utf8::trimSpace(raw);
  if (line.empty() || line.front() == '#') return;
  if (line.starts_with("export ")) line = utf8::trimSpace(line.substr(7));
  const auto eq = line.find('=');
  if (eq == std::string_view::npos || eq == 0) return;
  const std::string name = utf8::trimmed(line.substr(0, eq));
  std::string_view value = utf8::trimSpace(line.substr(eq + 1));
  if (name.empty()) return;
  // Takes off one matching pair of quotes, so spaces just inside them survive. The size test
  // spares a lone quote character, which is both front and back. Nothing inside is unescaped.
  if (value.size() >= 2 && value.front() == value.back() &&
      (value.front() == '"' || value.front() == '\'')) {
    value = value.substr(1, value.size() - 2);
  }
  // A blank value counts as unset. The first non-blank assignment of a name in the file therefore
  // also wins over later ones.
  if (!utf8::trimSpace(getEnv(name.c_str())).empty()) return;
  setEnv(name.c_str(), value);
}

}  // namespace

void LoadDotEnv(const std::string& path) {
  // Opened close-on-exec like every descriptor of the program. No file is no settings.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return;
  std::unique_ptr<std::FILE, FileCloser> file(::fdopen(fd.get(), "rb"));
  if (!file) return;
  static_cast<void>(fd.release());  // the stream owns it now
  std::string line;
  int c = 0;
  for (;;) {
    line.clear();
    bool eof = false;
    while ((c = std::fgetc(file.get())) != EOF && c != '\n') {
      line += static_cast<char>(c);
      if (line.size() >= kMaxLine) return;
    }
    eof = c == EOF;
    // A last line without a line feed is still applied; after a final line feed there is nothing
    // left.
    if (eof && line.empty()) return;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    applyLine(line);
    if (eof) return;
  }
}

}  // namespace kelto::config
