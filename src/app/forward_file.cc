#include "app/forward_file.h"

#include <fstream>
#include <string>
#include <system_error>

#include "platform/platform.h"

namespace pos {

Result<std::unique_ptr<ForwardFile>> ForwardFile::create(const std::filesystem::path& dir,
                                                         std::string_view address) {
  // The address holds only URL-safe characters (digits, letters, ":/?=."),
  // so it goes into the HTML and the script string as it is. The script
  // replaces the history entry; the meta refresh and the link serve a
  // browser that runs no script from files.
  const std::string a(address);
  const std::string html =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"refresh\" content=\"0;url=" +
      a +
      "\">\n"
      "<title>Pellimar POS</title>\n"
      "<script>location.replace(\"" +
      a +
      "\")</script>\n"
      "</head><body><a href=\"" +
      a + "\">Pellimar POS</a></body></html>\n";
  auto path = platform::createTempFile(dir, "pellimar-pos-", ".html");
  if (!path.ok()) return path.status();
  std::unique_ptr<ForwardFile> file(new ForwardFile(*path));
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  out << html;
  out.close();
  if (!out) return errorStatus("write " + path->string() + ": cannot write the file");
  return file;
}

ForwardFile::~ForwardFile() { remove(); }

void ForwardFile::remove() {
  std::lock_guard lock(mu_);
  if (removed_) return;
  removed_ = true;
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

}  // namespace pos
