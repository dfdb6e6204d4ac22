// A temporary directory for one test, removed with everything in it when
// the test ends.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace corvane::base::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string At(const std::string& name) const { return path_ + "/" + name; }

  // Writes a file (close-on-exec, so a child started meanwhile never holds it
  // open for writing) and returns its path.
  std::string File(const std::string& name, const std::string& content, mode_t mode = 0644) const {
    const std::string p = At(name);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd >= 0) {
      std::size_t off = 0;
      while (off < content.size()) {
        ssize_t n = ::write(fd, content.data() + off, content.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(fd);
      ::chmod(p.c_str(), mode);
    }
    return p;
  }
  // An executable /bin/sh script.
  std::string Script(const std::string& name, const std::string& body) const {
    return File(name, "#!/bin/sh\n" + body, 0755);
  }
  [[nodiscard]] std::string Read(const std::string& name) const {
    std::ifstream in(At(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  [[nodiscard]] std::vector<std::string> Lines(const std::string& name) const {
    std::vector<std::string> out;
    std::istringstream in(Read(name));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::string path_;
};

}  // namespace corvane::base::testing
