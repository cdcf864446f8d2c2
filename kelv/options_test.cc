#include "kelv/options.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "lib/engine/io_thread.h"

namespace kelv {
namespace {

constexpr char URL[] = "http://127.0.0.1:8080/";

// Runs the parser over a command line (the program name is added) and keeps what it
// wrote to standard error.
struct Parsed {
  ParseResult result;
  std::string err;
};

Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "kelv");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  testing::internal::CaptureStderr();
  Parsed parsed{parseOptions(static_cast<int>(args.size()), argv.data()), ""};
  parsed.err = testing::internal::GetCapturedStderr();
  return parsed;
}

ParseAction action(std::vector<std::string> args) { return parse(std::move(args)).result.action; }

TEST(Options, EveryLongFormSetsItsSetting) {
  Parsed parsed = parse({"--concurrency",
                         "7",
                         "--duration=9",
                         "--input-file",
                         "body.bin",
                         "--keep-alive",
                         "0",
                         "--content-type",
                         "text/x",
                         "--verbose",
                         "--warmup",
                         "3",
                         "--method",
                         "PUT",
                         "--cipherlist",
                         "HIGH",
                         "--certificate",
                         "ca.pem",
                         "--iothreads",
                         "2",
                         "--monitor",
                         "h:1",
                         "--monitor2",
                         "h:2",
                         "--monitor-process",
                         "nginx",
                         "--name",
                         "run",
                         "--csv-output",
                         "--verify",
                         "--one",
                         "--think-time",
                         "15",
                         URL});
  ASSERT_EQ(parsed.result.action, ParseAction::RUN) << parsed.err;
  const Settings& s = parsed.result.settings;
  EXPECT_EQ(s.concurrency, 7);
  EXPECT_EQ(s.durationSeconds, 9);
  EXPECT_EQ(s.inputFile, "body.bin");
  EXPECT_EQ(s.keepAlive, 0);
  EXPECT_EQ(s.contentType, "text/x");
  EXPECT_TRUE(s.verbose);
  EXPECT_EQ(s.warmupSeconds, 3);
  EXPECT_EQ(s.method, "PUT");
  EXPECT_EQ(s.cipherList, "HIGH");
  EXPECT_EQ(s.caFile, "ca.pem");
  EXPECT_EQ(s.numThreads, 2);
  EXPECT_EQ(s.monitorHost1, "h:1");
  EXPECT_EQ(s.monitorHost2, "h:2");
  EXPECT_EQ(s.monitorProcess, "nginx");
  EXPECT_EQ(s.runName, "run");
  EXPECT_TRUE(s.csvOutput);
  EXPECT_TRUE(s.verifyPeer);
  EXPECT_TRUE(s.oneRequest);
  EXPECT_EQ(s.thinkTime, 15);
}

TEST(Options, OptionsMayFollowTheUrlAndLaterValuesReplaceEarlierOnes) {
  Parsed parsed = parse({"-c", "2", URL, "-c", "5", "-d", "1"});
  ASSERT_EQ(parsed.result.action, ParseAction::RUN);
  EXPECT_EQ(parsed.result.settings.url, URL);
  EXPECT_EQ(parsed.result.settings.concurrency, 5);
  EXPECT_EQ(parsed.result.settings.durationSeconds, 1);
}

TEST(Options, NumbersFollowBase10Rules) {
  Parsed blanks = parse({"-c", " 12 ", "-d", "+3", "-w", "-2", "-k", "0", URL});
  ASSERT_EQ(blanks.result.action, ParseAction::RUN) << blanks.err;
  EXPECT_EQ(blanks.result.settings.concurrency, 12);
  EXPECT_EQ(blanks.result.settings.durationSeconds, 3);
  EXPECT_EQ(blanks.result.settings.warmupSeconds, -2);  // no warm-up, not an error
  EXPECT_EQ(blanks.result.settings.keepAlive, 0);

  for (const char* bad : {"12x", "", "0x10", "1.5", "2147483648", "1 2"}) {
    Parsed parsed = parse({"-d", bad, URL});
    EXPECT_EQ(parsed.result.action, ParseAction::USAGE_ERROR) << "\"" << bad << "\"";
    EXPECT_NE(parsed.err.find("-d"), std::string::npos) << parsed.err;
  }
}

TEST(Options, ConnectionCountBelowOneAndNegativeThinkTimeAreUsageErrors) {
  for (const char* count : {"0", "-1"}) {
    Parsed parsed = parse({"-c", count, URL});
    EXPECT_EQ(parsed.result.action, ParseAction::USAGE_ERROR) << count;
    EXPECT_NE(parsed.err.find("-c"), std::string::npos) << parsed.err;
  }
  Parsed think = parse({"-W", "-1", URL});
  EXPECT_EQ(think.result.action, ParseAction::USAGE_ERROR);
  EXPECT_NE(think.err.find("-W"), std::string::npos) << think.err;
  // The final value counts: a later valid one mends an earlier one.
  EXPECT_EQ(action({"-c", "0", "-c", "3", URL}), ParseAction::RUN);
  EXPECT_EQ(action({"-W", "0", "-K", "-4", "-d", "-1", URL}), ParseAction::RUN);
}

// Long only, a positive decimal; each bad value is refused with one line that names it.
TEST(Options, TimeoutIsAPositiveDecimalNumberOfSeconds) {
  for (const auto& [text, seconds] :
       {std::pair<const char*, double>{"0.5", 0.5}, {" 10 ", 10}, {"3.", 3}, {".25", 0.25}}) {
    Parsed parsed = parse({"--timeout", text, URL});
    ASSERT_EQ(parsed.result.action, ParseAction::RUN) << text << ": " << parsed.err;
    EXPECT_DOUBLE_EQ(parsed.result.settings.timeoutSeconds, seconds) << text;
  }
  EXPECT_EQ(parse({URL}).result.settings.timeoutSeconds, 0) << "none by default";
  for (const char* bad : {"0", "0.0", "-1", "", ".", "1.2.3", "1e3", "inf", "nan", "0x10", "5s",
                          "1 2", "1000001", "0.0000000001"}) {
    Parsed parsed = parse({"--timeout", bad, URL});
    EXPECT_EQ(parsed.result.action, ParseAction::USAGE_ERROR) << "\"" << bad << "\"";
    EXPECT_EQ(parsed.err, "kelv: invalid timeout \"" + std::string(bad) +
                              "\": a positive number of seconds up to 1000000 is expected\n");
  }
  EXPECT_EQ(action({"-o", "1", URL}), ParseAction::USAGE_ERROR) << "no short form";
}

// The process goes into one line of the monitor's 128-byte buffer: a longer name, or one that
// would start a second command, is refused rather than sent.
TEST(Options, MonitorProcessFitsOneMonitorLine) {
  EXPECT_EQ(action({"--monitor-process", std::string(122, 'n'), URL}), ParseAction::RUN);
  for (const std::string& bad :
       {std::string(123, 'n'), std::string("nginx\nquit"), std::string("nginx\r")}) {
    Parsed parsed = parse({"--monitor-process", bad, URL});
    EXPECT_EQ(parsed.result.action, ParseAction::USAGE_ERROR) << bad;
    EXPECT_NE(parsed.err.find("--monitor-process"), std::string::npos) << parsed.err;
  }
}

TEST(Options, DecisionOrderAfterTheLoop) {
  EXPECT_EQ(action({}), ParseAction::USAGE_ERROR);
  EXPECT_EQ(action({URL, URL}), ParseAction::USAGE_ERROR);
  EXPECT_EQ(action({"-q", URL}), ParseAction::USAGE_ERROR);
  EXPECT_EQ(action({URL, "-c"}), ParseAction::USAGE_ERROR);  // missing value
  EXPECT_EQ(action({"-h"}), ParseAction::HELP);
  EXPECT_EQ(action({"-q", "-c", "x", "--version", "-h"}), ParseAction::HELP);
  EXPECT_EQ(action({"--version"}), ParseAction::VERSION);
  EXPECT_EQ(action({"-Z", "-c", "abc"}), ParseAction::VERSION);
  EXPECT_EQ(action({""}), ParseAction::HELP);  // an empty URL argument
  EXPECT_EQ(action({"-c", "0", "-h", URL}), ParseAction::HELP);
}

TEST(Options, HeaderLineOptionStopsReadingAtOnce) {
  Parsed first = parse({"-T", "-c", "abc", "--bogus"});
  EXPECT_EQ(first.result.action, ParseAction::CSV_HEADER);
  EXPECT_TRUE(first.err.empty()) << first.err;  // nothing after -T was looked at
  EXPECT_EQ(action({"-c", "abc", "-T"}), ParseAction::CSV_HEADER);
  EXPECT_EQ(action({"-h", "-T"}), ParseAction::CSV_HEADER);
  EXPECT_EQ(action({"--header-line", URL, URL}), ParseAction::CSV_HEADER);
}

TEST(Options, ParsingTwiceGivesTheSameResult) {
  // getopt keeps its position between calls; a parser that did not reset it would read
  // nothing the second time.
  for (int round = 0; round < 2; ++round) {
    Parsed parsed = parse({URL, "-c", "4", "-x", "HEAD"});
    ASSERT_EQ(parsed.result.action, ParseAction::RUN) << "round " << round;
    EXPECT_EQ(parsed.result.settings.concurrency, 4);
    EXPECT_EQ(parsed.result.settings.method, "HEAD");
  }
  EXPECT_EQ(action({"-q"}), ParseAction::USAGE_ERROR);
  EXPECT_EQ(action({"-c", "2", URL}), ParseAction::RUN);
}

TEST(AddHeaderLine, NamesSetTheirBitsIgnoringCase) {
  struct Case {
    const char* line;
    unsigned flag;
  };
  const Case cases[] = {
      {"host: example", HEADER_HOST},
      {"CONTENT-LENGTH: 3", HEADER_CONTENT_LENGTH},
      {"Content-Type:x", HEADER_CONTENT_TYPE},
      {"authorization: Bearer t", HEADER_AUTHORIZATION},
      {"Connection: close", HEADER_CONNECTION},
      {"user-agent: me", HEADER_USER_AGENT},
      {"Host : padded", 0},  // no trimming: "Host " is not "Host"
      {"Hostname: x", 0},    // the length must match
      {"X-Custom: 1", 0},
      {"Host", HEADER_HOST},  // no colon: the whole text is the name
      {"no colon here", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    Settings settings;
    addHeaderLine(settings, c.line);
    EXPECT_EQ(settings.headerFlags, c.flag) << c.line;
    ASSERT_EQ(settings.headerLines.size(), 1u);
    EXPECT_EQ(settings.headerLines[0], c.line);  // appended unchanged
  }
}

TEST(Options, HeaderLinesKeepCommandLineOrderWithContentTypeLast) {
  Parsed parsed = parse({"-t", "text/plain", "-H", "Content-Type: application/json", "-u",
                         "Aladdin:open sesame", "-H", "X-A: 1", URL});
  ASSERT_EQ(parsed.result.action, ParseAction::RUN);
  const Settings& s = parsed.result.settings;
  const std::vector<std::string> expected = {
      "Content-Type: application/json",
      "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==",
      "X-A: 1",
      "Content-Type: text/plain",
  };
  EXPECT_EQ(s.headerLines, expected);
  EXPECT_EQ(s.headerFlags, HEADER_CONTENT_TYPE | HEADER_AUTHORIZATION);
}

TEST(BasicAuthorizationLine, EncodesTheWholeValueColonIncluded) {
  EXPECT_EQ(basicAuthorizationLine("user:pass"), "Authorization: Basic dXNlcjpwYXNz");
  EXPECT_EQ(basicAuthorizationLine("a:"), "Authorization: Basic YTo=");
  EXPECT_EQ(basicAuthorizationLine(""), "Authorization: Basic ");
  Parsed twice = parse({"-u", "a:b", "-u", "c:d", URL});
  EXPECT_EQ(twice.result.settings.headerLines.size(), 2u);  // -u adds a line each time
}

TEST(ParseOAuthCredentials, PiecesFillFieldsInOrder) {
  OAuthCredentials two = parseOAuthCredentials("key:secret");
  EXPECT_EQ(two.consumerKey, "key");
  EXPECT_EQ(two.consumerSecret, "secret");
  EXPECT_EQ(two.token, "");
  EXPECT_EQ(two.tokenSecret, "");

  OAuthCredentials gaps = parseOAuthCredentials("k::t:ts:ignored");
  EXPECT_EQ(gaps.consumerKey, "k");
  EXPECT_EQ(gaps.consumerSecret, "");
  EXPECT_EQ(gaps.token, "t");
  EXPECT_EQ(gaps.tokenSecret, "ts");

  OAuthCredentials one = parseOAuthCredentials("solo");
  EXPECT_EQ(one.consumerKey, "solo");
  EXPECT_EQ(one.consumerSecret, "");
}

TEST(Options, OAuthReplacesEarlierCredentialsAndMarksAuthorization) {
  Parsed parsed = parse({"-O", "a:b:c:d", "-O", "k:s", URL});
  ASSERT_EQ(parsed.result.action, ParseAction::RUN);
  const OAuthCredentials* oauth = parsed.result.settings.OAuth();
  ASSERT_NE(oauth, nullptr);
  EXPECT_EQ(oauth->consumerKey, "k");
  EXPECT_EQ(oauth->consumerSecret, "s");
  EXPECT_EQ(oauth->token, "");  // nothing left over from the first -O
  EXPECT_EQ(parsed.result.settings.headerFlags, HEADER_AUTHORIZATION);
  EXPECT_TRUE(parsed.result.settings.headerLines.empty());
}

}  // namespace
}  // namespace kelv
