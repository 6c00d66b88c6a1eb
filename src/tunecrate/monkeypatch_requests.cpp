#include "tunecrate/monkeypatch_requests.hpp"

#include "tunecrate/platform/terminal.hpp"

namespace tunecrate {
namespace {

class ProgressRead final : public http::BodyRead {
 public:
  ProgressRead(std::optional<uint64_t> total, std::unique_ptr<http::BodyRead> inner)
      : bar_(total), inner_(std::move(inner)) {}

  void on_chunk(size_t bytes) override {
    bar_.advance(bytes);
    if (inner_) inner_->on_chunk(bytes);
  }

  void on_end() override {
    bar_.close();
    if (inner_) inner_->on_end();
  }

  // A read that fails midway never sees on_end; its bar still leaves the
  // screen when the read is dropped (the bar's destructor closes it).

 private:
  terminal::ProgressBar bar_;
  std::unique_ptr<http::BodyRead> inner_;
};

}  // namespace

ProgressDisplay::ProgressDisplay(std::shared_ptr<http::BodyReadHook> inner) : inner_(std::move(inner)) {}

std::unique_ptr<http::BodyRead> ProgressDisplay::begin(std::optional<uint64_t> content_length) {
  return std::make_unique<ProgressRead>(content_length, inner_ ? inner_->begin(content_length) : nullptr);
}

void mp_requests() {
  std::shared_ptr<http::BodyReadHook> current = http::body_read_hook();
  if (dynamic_cast<ProgressDisplay*>(current.get())) return;
  http::set_body_read_hook(std::make_shared<ProgressDisplay>(std::move(current)));
}

}  // namespace tunecrate
