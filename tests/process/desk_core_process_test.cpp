/*
 * Exercises the core as a separate process that takes JSON commands line by line and writes events
 * and responses back the same way. Each test starts its own CoreProcess, so no state carries over
 * between them. Events and responses share one output stream, which is why the tests pick a
 * response out by its type or its id.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "tests/process/core_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/this_machine.h"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;

TEST(DeskCoreProcess, AnnouncesStateAndCapabilitiesFirst) {
  CoreProcess core;
  auto first = core.next();
  auto second = core.next();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(kindOf(*first), "state");
  const auto state = textOf(*first);
  EXPECT_EQ(state.at("protocol"), 1);
  EXPECT_EQ(state.at("version"), "2.1.4");
  EXPECT_EQ(state.at("status"), "Inicializando...");
  // The system's own name and the permissions it asks for (a Mac's two, none on Linux).
  const thisMachine machine = thisMachineIdentity();
  // The text is compared byte for byte, so the keys must be added in alphabetical order:
  // input_permission falls between input and os, and screen_permission comes after privacy.
  std::string caps = R"({"auto_update":false,"capture":true,"clipboard":true,"files":true,)"
                     R"("input":true,)";
  if (!machine.inputPermission.empty())
    caps += R"("input_permission":")" + machine.inputPermission + R"(",)";
  caps += R"("os":")" + machine.os + R"(","privacy":false)";
  if (!machine.screenPermission.empty())
    caps += R"(,"screen_permission":")" + machine.screenPermission + '"';
  caps += '}';
  EXPECT_EQ(*second, json::encode(json::Object{
                         {"kind", "capabilities"}, {"text", caps}, {"type", "event"}}));
  // The UI shell can ask again, and gets the same.
  core.send(R"({"type":"cmd","id":3,"method":"capabilities.get"})");
  // Events may arrive before the response, so they are skipped. If the output ends or goes quiet
  // first, reply is left empty and the assertion below fails.
  std::optional<std::string> reply;
  while ((reply = core.next()) && reply->find(R"("type":"resp")") == std::string::npos) {
  }
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, R"({"type":"resp","id":3,"ok":true,"data":)" + caps + "}");
}

TEST(DeskCoreProcess, AnswersOnlyCommandsWithAnIdAndIgnoresBadLines) {
  // Only the last two lines earn a response. An id of 0, "3" or 4.5 gets none, nor does the type
  // "event" or "Cmd". The type "req" works like "cmd", a trailing carriage return is tolerated,
  // and key names match in any case although values do not.
  CoreProcess core;
  core.send(R"({"type":"cmd","id":0,"method":"session.disconnect"})");
  core.send(R"(not json)");
  core.send(R"({"type":"cmd","id":"3","method":"state.get"})");
  core.send(R"({"type":"cmd","id":4.5,"method":"state.get"})");
  core.send(R"({"type":"event","id":5,"method":"state.get"})");
  core.send(R"({"type":"Cmd","id":6,"method":"state.get"})");
  core.send("{\"type\":\"req\",\"id\":7,\"method\":\"capture.monitors\"}\r");
  core.send(R"({"TYPE":"cmd","ID":8,"Method":"capture.preview","params":null})");
  std::vector<std::string> resps;
  // Reads until nothing more comes, so an answer to one of the bad lines would be counted too.
  while (auto line = core.next(1500ms)) {
    if (line->find(R"("type":"resp")") != std::string::npos) resps.push_back(*line);
  }
  ASSERT_EQ(resps.size(), 2u);
  EXPECT_EQ(resps[0], R"({"type":"resp","id":7,"ok":true,"data":[]})");
  EXPECT_EQ(resps[1], R"({"type":"resp","id":8,"ok":false,"error":"not_supported"})");
}

TEST(DeskCoreProcess, StopsInOrder) {
  struct Case {
    const char* name;
    std::function<void(CoreProcess&)> stop;
  };
  const Case cases[] = {
      {"shutdown", [](CoreProcess& c) { c.send(R"({"type":"cmd","id":1,"method":"shutdown"})"); }},
      {"end of input", [](CoreProcess& c) { c.closeInput(); }},
      {"over-long line", [](CoreProcess& c) { c.send(std::string(4 * 1024 * 1024 + 10, ' ')); }},
  };
  for (const auto& c : cases) {
    CoreProcess core;
    // Waiting for the first event keeps the start-up time out of the six seconds allowed for
    // stopping.
    ASSERT_TRUE(core.next());
    const auto start = std::chrono::steady_clock::now();
    c.stop(core);
    auto status = core.wait();
    ASSERT_TRUE(status.ok()) << c.name;
    EXPECT_EQ(status->code, 0) << c.name;
    EXPECT_FALSE(status->signaled()) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s) << c.name;
  }
}

TEST(DeskCoreProcess, AutoApproveFromTheLaunchAndFromTheDotEnvFile) {
  const kelto::testing::TempDir dir;
  dir.write(".env", "export TARVO_AUTO_APPROVE=\"1\"\n");
  struct Case {
    std::vector<std::string> env;
    bool autoApprove;
  };
  // A value given at launch wins over the .env file, as the fourth case shows: 0 beats the file's
  // 1. The match is exact, so " 1" does not enable it.
  const Case cases[] = {
      {{"TARVO_AUTO_APPROVE=1"}, true},
      {{"TARVO_AUTO_APPROVE= 1"}, false},
      {{"TARVO_DESKTOP_DIR=" + dir.path()}, true},
      {{"TARVO_DESKTOP_DIR=" + dir.path(), "TARVO_AUTO_APPROVE=0"}, false},
      {{"TARVO_DESKTOP_DIR=tmp/relative"}, false},
  };
  for (const auto& c : cases) {
    CoreProcess core(c.env);
    auto first = core.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(textOf(*first).at("auto_approve"), c.autoApprove) << c.env.back();
    // Switching it off must also work when the environment switched it on.
    core.send(
        R"({"type":"cmd","id":1,"method":"session.auto_approve.set","params":{"enabled":false}})");
    core.send(R"({"type":"cmd","id":2,"method":"state.get"})");
    auto state = core.response(2);
    ASSERT_TRUE(state);
    EXPECT_EQ(json::parse(*state)->at("data").at("auto_approve"), false);
  }
}

TEST(DeskCoreProcess, PlatformRepliesWithoutARequestAreStale) {
  CoreProcess core;
  // Nothing was asked, so id 1 is well formed but stale, while -1 is refused as a parameter.
  core.send(R"({"type":"cmd","id":2,"method":"platform.respond","params":{"id":1,"ok":true}})");
  core.send(R"({"type":"cmd","id":3,"method":"platform.respond","params":{"id":-1,"ok":true}})");
  EXPECT_EQ(core.response(2), R"({"type":"resp","id":2,"ok":false,"error":"stale_request"})");
  EXPECT_EQ(core.response(3), R"({"type":"resp","id":3,"ok":false,"error":"invalid_params"})");
}

}  // namespace
}  // namespace kelto::testing
