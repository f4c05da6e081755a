#include "agent/rotating_file.hpp"

#include "agent/config.hpp"

namespace wm::agent {
namespace {

class RotatingFileSink final : public LogSink {
 public:
  explicit RotatingFileSink(std::shared_ptr<RotatingFile> file) : file_(std::move(file)) {}
  void Write(std::string_view line) override { (void)file_->Write(line); }

 private:
  std::shared_ptr<RotatingFile> file_;
};

}  // namespace

Result<std::unique_ptr<RotatingFile>> OpenRotatingFile(const std::string& path, int64_t maxBytes) {
  if (auto r = platform::MakeDirs(platform::DirName(path)); !r) return Fail(r.error());
  std::unique_ptr<RotatingFile> file(new RotatingFile(path, maxBytes));
  if (auto r = file->open(); !r) return Fail(r.error());
  return file;
}

Result<void> RotatingFile::open() {
  auto file = platform::AppendFile::Open(path_);
  if (!file) return Fail(file.error());
  auto size = file->Size();
  if (!size) return Fail(size.error());  // the new handle closes as it goes out of scope
  file_ = std::move(*file);
  size_ = *size;
  return {};
}

Result<size_t> RotatingFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail("escrevendo " + path_ + ": arquivo já fechado");
  const auto length = static_cast<int64_t>(data.size());
  if (size_ > 0 && size_ + length > maxBytes_) {
    // Failures on the way are ignored: only a file we cannot reopen stops the write. Then size_
    // is unchanged and the next write tries the rotation again.
    (void)file_.Close();
    (void)platform::RemoveFile(path_ + ".1");
    (void)platform::RenameReplacing(path_, path_ + ".1");
    if (auto r = open(); !r) return Fail(r.error());
  }
  size_t written = 0;
  auto r = file_.Write(data, written);
  size_ += static_cast<int64_t>(written);
  if (!r) return Fail(r.error());
  return written;
}

Result<void> RotatingFile::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  return file_.Close();
}

std::string DefaultLogPath() {
  return platform::JoinPath({platform::DirName(DefaultConfigPath()), "logs", "agent.log"});
}

std::shared_ptr<LogSink> NewRotatingFileSink(std::shared_ptr<RotatingFile> file) {
  return std::make_shared<RotatingFileSink>(std::move(file));
}

}  // namespace wm::agent
