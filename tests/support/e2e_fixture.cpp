#include "support/e2e_fixture.hpp"

#include <unistd.h>

namespace tunecrate::testing {

namespace fs = std::filesystem;

void DemoScenarioTest::SetUpTestSuite() {
  skip_reason_ = missing_e2e_tools();
  if (!skip_reason_.empty()) return;
  const std::string suite = ::testing::UnitTest::GetInstance()->current_test_suite()->name();
  root_ = fs::temp_directory_path() / ("tunecrate-" + suite + "-" + std::to_string(::getpid()));
  scenario_ = root_ / "scenario";
  fs::remove_all(root_);
  prepare_demo_scenario(scenario_);
}

void DemoScenarioTest::TearDownTestSuite() {
  if (!root_.empty()) fs::remove_all(root_);
  root_.clear();
  scenario_.clear();
}

void DemoScenarioTest::SetUp() {
  if (!skip_reason_.empty()) GTEST_SKIP() << "not installed: " << skip_reason_;
}

void DemoServerTest::SetUp() {
  DemoScenarioTest::SetUp();
  if (IsSkipped()) return;
  work_ = root_ / ("work-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
  fs::create_directories(work_);
  server_.load_scenario(scenario_file().string());
}

void DemoServerTest::TearDown() {
  if (work_.empty()) return;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(work_, ec)) {
    if (entry.is_directory()) fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(work_);
}

std::vector<std::string> DemoServerTest::argv(const std::vector<std::string>& args) const {
  auto all = server_.service_url_args();
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

ProcessResult DemoServerTest::tunecrate(const std::vector<std::string>& args) const {
  return run_tunecrate(argv(args), work_.string());
}

std::vector<std::string> DemoServerTest::watched() const {
  std::vector<std::string> ids;
  for (const auto& r : server_.requests("youtube")) {
    if (r.path == "/watch") ids.push_back(r.param("v").value_or(""));
  }
  return ids;
}

size_t DemoServerTest::requests_to(const std::string& service, const std::string& path_prefix) const {
  size_t n = 0;
  for (const auto& r : server_.requests(service)) n += r.path.rfind(path_prefix, 0) == 0;
  return n;
}

}  // namespace tunecrate::testing
