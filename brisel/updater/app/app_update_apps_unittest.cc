/*
 * Pins the exact console text built by UpdateStateLine and UpdateResultLine, down to quoting and
 * numbers. Both are called directly, so no console or update service is needed. A change of
 * wording there has to be made here as well.
 */
#include "brisel/updater/app/app_update_apps.h"

#include <string>

#include "gtest/gtest.h"

namespace updater {
namespace {

// Sets only the id and the state; a test fills in the further fields its line prints.
UpdateState State(UpdateState::State kind, const std::string& app_id = "a") {
  UpdateState state;
  state.app_id = app_id;
  state.state = kind;
  return state;
}

// One case for each state that has its own text, plus kNotStarted for the default branch. The
// states that print versions or figures are filled in first, as the table holds copies.
TEST(AppUpdateAppsTest, StateLines) {
  UpdateState available = State(UpdateState::State::kUpdateAvailable);
  available.next_version = "2.0";
  UpdateState downloading = State(UpdateState::State::kDownloading);
  downloading.downloaded_bytes = 10;
  downloading.total_bytes = 20;
  UpdateState installing = State(UpdateState::State::kInstalling);
  installing.install_progress = 42;
  UpdateState updated = State(UpdateState::State::kUpdated);
  updated.next_version = "2.0";
  UpdateState failed = State(UpdateState::State::kUpdateError);
  failed.error_code = 1603;
  failed.extra_code1 = -2;
  struct {
    UpdateState state;
    const char* line;
  } const cases[] = {
      {State(UpdateState::State::kCheckingForUpdates),
       "\"a\": checking for updates..."},
      {available, "\"a\": update available, version: 2.0"},
      {downloading,
       "\"a\": downloading update, downloaded bytes: 10, total bytes: 20"},
      // The digits, not the character 42.
      {installing, "\"a\": installing update: 42"},
      {updated, "\"a\": updated version: 2.0"},
      {State(UpdateState::State::kNoUpdate), "\"a\": up-to-date."},
      {failed, "\"a\": update failed, error code: 1603, extra code: -2"},
      {State(UpdateState::State::kDecompressing),
       "\"a\": decompressing update..."},
      {State(UpdateState::State::kPatching), "\"a\": applying patches..."},
      {State(UpdateState::State::kNotStarted),
       "\"a\": update state: kNotStarted"},
      // Quotes and backslashes inside the id are escaped.
      {State(UpdateState::State::kNoUpdate, "x\"y\\z"),
       "\"x\\\"y\\\\z\": up-to-date."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UpdateStateLine(c.state), c.line);
  }
}

TEST(AppUpdateAppsTest, ResultLines) {
  EXPECT_EQ(UpdateResultLine("a", UpdateService::Result::kSuccess),
            "\"a\": update completed successfully");
  // The id is one double quote, which comes out escaped between the two enclosing ones.
  EXPECT_EQ(UpdateResultLine("\"", UpdateService::Result::kUpdateCheckFailed),
            "\"\\\"\": update failed, result = kUpdateCheckFailed");
  // 99 names no enumerator here, so the fallback text with the number is expected in place of a
  // name.
  EXPECT_EQ(UpdateResultLine("a", static_cast<UpdateService::Result>(99)),
            "\"a\": update failed, result = Unknown UpdateService_Result "
            "value: 99");
}

}  // namespace
}  // namespace updater
