#include "release-setup/dialog/messages.hpp"

#include <unistd.h>

#include <csignal>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/base64.hpp"
#include "utils/json_writer.hpp"

namespace {

using release_setup::dialog::ConsentOffer;
using release_setup::dialog::parse_reply;
using release_setup::dialog::Receipt;
using release_setup::dialog::Reply;

constexpr std::uint64_t u64_max = 18446744073709551615u;

std::string wire(const nlohmann::json& value) {
  return utils::to_compact_json(value).value();
}

TEST(DialogMessages, ReplyWireTexts) {
  struct Case {
    const char* name;
    Reply reply;
    std::string text;
  };
  const Case cases[] = {
      {"bare stop", Reply{.exit = 25}, R"({"exit":25,"receipt":null})"},
      {"empty code is written", Reply{.exit = 0, .code = "", .receipt = Receipt{true, false}},
       R"({"code":"","exit":0,"receipt":{"AlreadyInstalled":true,"CleanupPending":false}})"},
      {"floor stop", Reply{.exit = 14, .code = "below_accepted_release"},
       R"({"code":"below_accepted_release","exit":14,"receipt":null})"},
      {"space, required first",
       Reply{.exit = 11, .space = std::pair<std::uint64_t, std::uint64_t>{u64_max, 7}},
       R"({"exit":11,"receipt":null,"space":[18446744073709551615,7]})"},
      {"escapes", Reply{.exit = 1, .code = "a\x1f\"\\/\n\xed\x95\x9c"},
       "{\"code\":\"a\\u001f\\\"\\\\/\\n\xed\x95\x9c\",\"exit\":1,\"receipt\":null}"},
      {"all four",
       Reply{.exit = 0,
             .code = "ok",
             .receipt = Receipt{false, true},
             .space = std::pair<std::uint64_t, std::uint64_t>{1, 2}},
       R"({"code":"ok","exit":0,"receipt":{"AlreadyInstalled":false,"CleanupPending":true},)"
       R"("space":[1,2]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wire(release_setup::dialog::reply_to_json(c.reply)), c.text);
    // What the program writes, it reads back unchanged.
    EXPECT_EQ(parse_reply(c.text), c.reply);
  }
}

TEST(DialogMessages, ConsentOfferWireTextHasItsKeysInByteOrder) {
  const ConsentOffer offer{
      .version = "1.20.3",
      .documents = {.license = "License\r\n",
                    .terms = "\xec\x95\xbd\xea\xb4\x80",
                    .notices = "N\t\x01",
                    .ko = {.terms = "https://www.varnu.example/ko/terms",
                           .privacy = "https://www.varnu.example/ko/privacy"},
                    .en = {.terms = "https://www.varnu.example/en/terms",
                           .privacy = "https://www.varnu.example/en/privacy"}},
      .required = "neither",
      .log = "C:\\Users\\me\\AppData\\Local\\Varnu\\1a2b.log",
  };
  EXPECT_EQ(wire(release_setup::dialog::consent_offer_to_json(offer)),
            "{\"documents\":{\"license\":\"License\\r\\n\",\"links\":{\"en\":{\"privacy\":"
            "\"https://www.varnu.example/en/privacy\",\"terms\":\"https://www.varnu.example/en/"
            "terms\"},\"ko\":{\"privacy\":\"https://www.varnu.example/ko/privacy\",\"terms\":"
            "\"https://www.varnu.example/ko/terms\"}},\"notices\":\"N\\t\\u0001\",\"terms\":"
            "\"\xec\x95\xbd\xea\xb4\x80\"},\"log\":\"C:\\\\Users\\\\me\\\\AppData\\\\Local\\\\"
            "Varnu\\\\1a2b.log\",\"required\":\"neither\",\"version\":\"1.20.3\"}");
}

TEST(DialogMessages, ParseReplyAccepts) {
  struct Case {
    const char* text;
    Reply reply;
  };
  const Case cases[] = {
      {R"({"exit":0})", Reply{.exit = 0}},
      {" \t{ \"receipt\" : {\"CleanupPending\":true, \"AlreadyInstalled\":false} ,\n"
       "\"exit\" : 0 , \"code\" : \"\" }\r\n",
       Reply{.exit = 0, .code = "", .receipt = Receipt{false, true}}},
      {R"({"code":null,"receipt":null,"space":null,"exit":255})", Reply{.exit = 255}},
      {R"({"exit":11,"space":[0,18446744073709551615]})",
       Reply{.exit = 11, .space = std::pair<std::uint64_t, std::uint64_t>{0, u64_max}}},
      {R"({"exit":2,"code":"a\u00e9\"\n"})", Reply{.exit = 2, .code = "a\xc3\xa9\"\n"}},
      {R"({"exit":0,"receipt":[false,true]})", Reply{.exit = 0, .receipt = Receipt{false, true}}},
      {R"([0,"done",[true,false],null])",
       Reply{.exit = 0, .code = "done", .receipt = Receipt{true, false}}},
      {R"([11,null,null,[5,4]])",
       Reply{.exit = 11, .space = std::pair<std::uint64_t, std::uint64_t>{5, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_reply(c.text), c.reply);
  }
}

TEST(DialogMessages, ParseReplyRefuses) {
  const std::string refused[] = {
      "",
      "null",
      "\"exit\"",
      "{}",
      R"({"code":"x"})",
      R"({"Exit":0})",
      R"({"exit":0,"extra":1})",
      R"({"exit":0,"exit":0})",
      R"({"exit":0,"code":null,"code":"x"})",
      R"({"exit":0,"receipt":null,"receipt":null})",
      R"({"exit":256})",
      R"({"exit":-1})",
      R"({"exit":-0})",
      R"({"exit":1.0})",
      R"({"exit":1e1})",
      R"({"exit":1e400})",
      R"({"exit":18446744073709551616})",
      R"({"exit":"0"})",
      R"({"exit":true})",
      R"({"exit":null})",
      R"({"exit":0,"code":5})",
      R"({"exit":0,"code":["a"]})",
      R"({"exit":0,"code":"\ud800"})",
      R"({"exit":0,"space":[1]})",
      R"({"exit":0,"space":[1,2,3]})",
      R"({"exit":0,"space":[]})",
      R"({"exit":0,"space":[-1,2]})",
      R"({"exit":0,"space":[1.5,2]})",
      R"({"exit":0,"space":[1,18446744073709551616]})",
      R"({"exit":0,"space":{"0":1,"1":2}})",
      R"({"exit":0,"receipt":{"AlreadyInstalled":true}})",
      R"({"exit":0,"receipt":{"AlreadyInstalled":true,"CleanupPending":true,"x":1}})",
      R"({"exit":0,"receipt":{"AlreadyInstalled":true,"AlreadyInstalled":true}})",
      R"({"exit":0,"receipt":{"AlreadyInstalled":1,"CleanupPending":true}})",
      R"({"exit":0,"receipt":{"alreadyInstalled":true,"CleanupPending":true}})",
      R"({"exit":0,"receipt":[true]})",
      R"({"exit":0,"receipt":[true,false,true]})",
      R"({"exit":0,"receipt":true})",
      R"({"exit":0}x)",
      R"({"exit":0} {})",
      R"({"exit":0},)",
      std::string(R"({"exit":0})") + '\0' + "trailing",
      R"([0,null,null])",
      R"([0,null,null,null,null])",
      R"(["0",null,null,null])",
      "\xEF\xBB\xBF{\"exit\":0}",
      "{\"exit\":0,\"code\":\"\xff\"}",
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_reply(text), std::nullopt);
  }
}

TEST(DialogMessages, MalformedRepliesAreRefusedWithoutHarm) {
  const std::string full = R"({"code":"ok","exit":0,"receipt":{"AlreadyInstalled":false,)"
                           R"("CleanupPending":true},"space":[1,2]})";
  for (std::size_t length = 0; length < full.size(); ++length) {
    EXPECT_EQ(parse_reply(full.substr(0, length)), std::nullopt) << length;
  }
  const std::string deep =
      R"({"exit":0,"receipt":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(parse_reply(deep), std::nullopt);
  EXPECT_EQ(parse_reply(std::string(100000, '{')), std::nullopt);
}

struct Pipe {
  platform::Handle reader;
  platform::Handle writer;
};

Pipe make_pipe() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::pipe(fds), 0);
  return Pipe{platform::Handle(fds[0]), platform::Handle(fds[1])};
}

// Everything the reader sees until the writer is closed.
std::future<std::string> drain(platform::Handle& reader) {
  return std::async(std::launch::async, [&reader] {
    std::string bytes;
    std::vector<std::byte> buffer(65536);
    while (true) {
      const auto n = platform::read(reader, buffer);
      if (!n || *n == 0) break;
      bytes.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    return bytes;
  });
}

TEST(DialogMessages, SendWritesOneBase64LineOfTheCompactText) {
  Pipe pipe = make_pipe();
  auto received = drain(pipe.reader);
  const auto reply =
      release_setup::dialog::reply_to_json(Reply{.exit = 14, .code = "a\xed\x95\x9c"});
  nlohmann::json offer = {{"version", "1.0.0"}, {"notices", std::string(3'000'000, 'n')}};
  EXPECT_TRUE(release_setup::dialog::send_dialog_message(pipe.writer, reply));
  EXPECT_TRUE(release_setup::dialog::send_dialog_message(pipe.writer, offer));
  pipe.writer.reset();
  EXPECT_EQ(received.get(),
            utils::base64_encode(wire(reply)) + "\n" + utils::base64_encode(wire(offer)) + "\n");
}

TEST(DialogMessages, SendUsesTheStandardAlphabet) {
  Pipe pipe = make_pipe();
  auto received = drain(pipe.reader);
  // U+FFFF is the bytes EF BF BF, which start a group: "77+/".
  EXPECT_TRUE(release_setup::dialog::send_dialog_message(
      pipe.writer,
      release_setup::dialog::reply_to_json(Reply{.exit = 14, .code = "\xef\xbf\xbf"})));
  pipe.writer.reset();
  EXPECT_EQ(received.get(), "eyJjb2RlIjoi77+/IiwiZXhpdCI6MTQsInJlY2VpcHQiOm51bGx9\n");
}

TEST(DialogMessages, SendWritesNothingWhenTheTextCannotBeMade) {
  Pipe pipe = make_pipe();
  auto received = drain(pipe.reader);
  EXPECT_EQ(release_setup::dialog::send_dialog_message(pipe.writer, {{"code", "\xff"}}),
            std::unexpected(release_setup::SetupFailure::Other));
  pipe.writer.reset();
  EXPECT_EQ(received.get(), "");
}

TEST(DialogMessages, SendToADialogThatHasGoneGivesOne) {
  // The program ignores SIGPIPE from its first line; so does this test.
  std::signal(SIGPIPE, SIG_IGN);
  Pipe pipe = make_pipe();
  pipe.reader.reset();
  EXPECT_EQ(release_setup::dialog::send_dialog_message(pipe.writer, nlohmann::json{{"exit", 1}}),
            std::unexpected(release_setup::SetupFailure::Other));
}

}  // namespace
