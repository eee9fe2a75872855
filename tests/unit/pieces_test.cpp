#include "client/messages/pieces.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace rescheck;
using namespace std::string_literals;

// A socket pair that keeps the boundaries of writes, so that each write can
// be checked for holding whole lines.
struct WriteRecorder {
  int fds[2] = {-1, -1};
  WriteRecorder() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0); }
  ~WriteRecorder() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  std::vector<std::string> writes() {
    std::vector<std::string> out;
    char buf[1 << 16];
    ssize_t n;
    while ((n = ::recv(fds[1], buf, sizeof buf, MSG_DONTWAIT)) >= 0) out.emplace_back(buf, size_t(n));
    return out;
  }
};

TEST(EchoPieces, WritesWholeLinesStraightFromTheMessage) {
  struct Case {
    const char* name;
    std::string message;
    size_t from, end, maxWrite;
    std::vector<std::string> writes;
  };
  const std::vector<Case> cases = {
      {"last piece has no line feed", "a\nb", 0, 3, 64, {"a\nb\n"}},
      {"only the last piece", "a\nb", 2, 3, 64, {"b\n"}},
      {"a run in the middle", "a\nb\nc", 2, 3, 64, {"b\n"}},
      {"the first piece alone", "a\nb\nc", 0, 1, 64, {"a\n"}},
      {"empty last piece after a line feed", "a\n", 0, 2, 64, {"a\n\n"}},
      {"only the empty last piece", "a\n", 2, 2, 64, {"\n"}},
      {"empty message", "", 0, 0, 64, {"\n"}},
      {"empty pieces", "\n\n", 0, 2, 64, {"\n\n\n"}},
      {"carriage returns stay", "a\r\nb\r", 0, 5, 64, {"a\r\nb\r\n"}},
      {"a zero byte stays", "a\0b\nc"s, 0, 5, 64, {"a\0b\nc\n"s}},
      {"cut at the last line feed that fits", "aa\nbb\ncc", 0, 8, 4, {"aa\n", "bb\n", "cc\n"}},
      {"several lines per write", "a\nb\nc\nd\ne", 0, 9, 5, {"a\nb\n", "c\nd\n", "e\n"}},
      {"a line longer than a write", "aaaaaa\nb", 0, 8, 3, {"aaaaaa\n", "b\n"}},
      {"a last line longer than a write", "b\naaaaaa", 0, 8, 3, {"b\n", "aaaaaa\n"}},
      {"one long last line", "aaaaaa", 0, 6, 3, {"aaaaaa\n"}},
      {"cut inside a run that ends mid-message", "aa\nbb\ncc\ndd", 0, 8, 4, {"aa\n", "bb\n", "cc\n"}},
  };
  for (const auto& c : cases) {
    WriteRecorder out;
    OutputStream stream(out.fds[0]);
    boost::asio::io_context ioc;
    bool finished = false;
    boost::asio::co_spawn(ioc, echoPieces(stream, c.message, c.from, c.end, c.maxWrite),
                          [&](std::exception_ptr e) {
                            if (e) std::rethrow_exception(e);
                            finished = true;
                          });
    ioc.run();
    EXPECT_TRUE(finished) << c.name;
    EXPECT_EQ(out.writes(), c.writes) << c.name;
  }
}

// A stream that takes part of a write: the pieces whose line feed is out count
// as out, and the rest of the run follows from where the stream stopped,
// cut again at whole lines. A piece is out once lineEnd < outTo().
TEST(EchoPieces, PartialWritesTellWhichPiecesAreOut) {
  struct Case {
    const char* name;
    std::string message;
    size_t from, end, maxWrite;
    std::vector<size_t> taken;  // what the stream takes of each write in turn
    std::vector<std::string> writes;
    std::vector<size_t> outTo;  // after each write
  };
  const std::vector<Case> cases = {
      {"a run in one write", "a\nb\nc", 0, 5, 64, {6}, {"a\nb\nc\n"}, {6}},
      {"cut inside the second line", "a\nbb\nc", 0, 6, 64, {3, 5}, {"a\nbb\nc\n", "b\nc\n"}, {3, 7}},
      {"all but the last line feed", "a\nb", 0, 3, 64, {3, 1}, {"a\nb\n", "\n"}, {3, 4}},
      {"byte by byte", "a\nb", 0, 3, 64, {1, 1, 1, 1}, {"a\nb\n", "\nb\n", "b\n", "\n"}, {1, 2, 3, 4}},
      {"a run ending mid-message", "a\nb\nc", 0, 3, 64, {2, 2}, {"a\nb\n", "b\n"}, {2, 4}},
      {"partial then cut at maxWrite",
       "aa\nbb\ncc",
       2,
       8,
       4,
       {1, 3, 3},
       {"\nbb\n", "bb\n", "cc\n"},
       {3, 6, 9}},
  };
  for (const auto& c : cases) {
    PieceEcho echo(c.message, c.from, c.end, c.maxWrite);
    std::vector<std::string> writes;
    std::vector<size_t> outTo;
    for (size_t n : c.taken) {
      ASSERT_FALSE(echo.done()) << c.name;
      const auto [lines, lineFeed] = echo.next();
      writes.push_back(std::string(lines) + std::string(lineFeed));
      echo.advance(n);
      outTo.push_back(echo.outTo());
    }
    EXPECT_TRUE(echo.done()) << c.name;
    EXPECT_EQ(writes, c.writes) << c.name;
    EXPECT_EQ(outTo, c.outTo) << c.name;
  }
}

TEST(Pieces, StartsAndEnds) {
  const struct {
    std::string message;
    std::vector<std::size_t> starts;
  } cases[] = {
      {"", {0}},          {"a", {0}},          {"a\n", {0, 2}},
      {"ab\ncd", {0, 3}}, {"\n\n", {0, 1, 2}}, {"a\r\nb\n", {0, 3, 5}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pieceStarts(c.message), c.starts) << c.message;
    // Each piece ends where the next one's line feed is, the last at the end.
    for (std::size_t i = 0; i < c.starts.size(); ++i)
      EXPECT_EQ(pieceEnd(c.message, c.starts[i]),
                i + 1 < c.starts.size() ? c.starts[i + 1] - 1 : c.message.size())
          << c.message << " piece " << i;
  }
}

TEST(Pieces, AsksForAction) {
  struct Case {
    const char* name;
    ClientMsg env;
    bool withoutDone, withDone;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, false, false},
      {"reports", {.Progress = ProgressMsg{}, .Complete = CompleteMsg{}, .Dns = DnsMsg{}}, false, false},
      {"a run request from the server", {.Check = CheckMsg{}}, false, false},
      {"catalogue answer", {.List = ListMsg{}}, true, true},
      {"regions", {.ListRegion = ListRegionMsg{}}, true, true},
      {"suites", {.ListSuite = ListSuiteMsg{}}, true, true},
      {"preparation report", {.Prepare = PrepareMsg{}}, true, true},
      {"preparation error", {.Prepare = PrepareMsg{.Err = "x"}}, true, true},
      {"lookup", {.Lookup = LookupMsg{}}, true, true},
      {"rating", {.Rating = RatingMsg{}}, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asksForAction(c.env, false), c.withoutDone) << c.name;
    EXPECT_EQ(asksForAction(c.env, true), c.withDone) << c.name;
  }
}

// Every split of a message into parts must find the same pieces as one pass
// over it, whichever offsets the parts happen to start at.
std::vector<ScanSplit> splits() {
  std::vector<ScanSplit> out{{}};  // the default: one pass for small messages
  for (size_t part : {1, 2, 3, 5, 8, 13, 64}) out.push_back({.parallelFrom = 0, .minPart = part});
  return out;
}

TEST(PiecesToHandle, SameOnEveryPathAndSplit) {
  const std::string lookup = R"({"lookup":{"id":"1","dn":"x"}})";
  struct Case {
    const char* name;
    std::string message;
    std::vector<size_t> withoutDone, withDone;
  };
  const std::vector<Case> cases = {
      {"quiet reports", "{\"progress\":{}}\n{}\nnull\n{\"x\":[1,{}]}", {}, {}},
      {"empty message", "", {0}, {0}},
      {"a line feed alone", "\n", {0, 1}, {0, 1}},
      {"ends with a line feed", "{}\n{}\n", {6}, {6}},
      {"empty piece in the middle", "{}\n\n{}", {3}, {3}},
      {"carriage returns are white space", "{}\r\n{}\r\n{}", {}, {}},
      {"lookup in the middle of a run", "{}\n" + lookup + "\n{}", {3}, {3}},
      {"lookup first and last", lookup + "\n{}\n" + lookup, {0, 34}, {0, 34}},
      {"decode error in the middle", "{}\n{\"progress\":{\"at\":\"1\"}}\n{}", {3}, {3}},
      {"a syntax error", "{}\n{bad\n{}", {3}, {3}},
      {"rating", "{}\n{\"rating\":{}}\n{}", {}, {3}},
      {"preparation and catalogue", "{\"prepare\":{}}\n{}\n{\"list\":{}}", {0, 18}, {0, 18}},
      {"unknown key holding a catalogue key", "{\"x\":{\"list\":{}}}", {}, {}},
  };
  for (const auto& c : cases) {
    for (const ScanSplit& split : splits()) {
      EXPECT_EQ(piecesToHandle(c.message, false, split), c.withoutDone)
          << c.name << " part " << split.minPart;
      EXPECT_EQ(piecesToHandle(c.message, true, split), c.withDone) << c.name << " part " << split.minPart;
    }
  }
}

// A large message of mixed pieces, taken apart on the worker threads, against
// the verdict of each piece on its own.
TEST(PiecesToHandle, LargeMessageOnTheWorkersMatchesPieceByPiece) {
  const std::vector<std::string> kinds = {
      R"({"progress":{"for":"trans_tcp","at":3,"fail":0,"succ":3}})",
      R"({"dns":{"cid":"x","unts":1,"q":[{"n":"a.","t":"A","c":"IN"}],"ans":[null]}})",
      R"({"complete":{"id":"x","succ":true,"msg":"\u003cok\u003e"}})",
      R"({"rating":{"text":"t","class":"A"}})",
      R"({"lookup":{"id":"7","dn":"x"}})",
      R"({"prepare":{"done":true}})",
      R"({"progress":{"at":1.5}})",
      "",
      "{",
  };
  std::mt19937 rng(42);
  std::string message;
  std::vector<size_t> starts;
  while (message.size() < (3u << 20)) {
    if (!starts.empty()) message += '\n';
    starts.push_back(message.size());
    // Mostly quiet pieces, as in a real run, with the others strewn among them.
    const size_t pick = rng() % 100;
    message += kinds[pick < 90 ? pick % 3 : 3 + pick % (kinds.size() - 3)];
  }
  for (bool endOnRating : {false, true}) {
    std::vector<size_t> expected;
    ClientMsg scratch;
    for (size_t begin : starts) {
      const std::string_view piece =
          std::string_view(message).substr(begin, pieceEnd(message, begin) - begin);
      if (!onlyEchoed(piece, endOnRating, scratch)) expected.push_back(begin);
    }
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(piecesToHandle(message, endOnRating), expected) << endOnRating;
    EXPECT_EQ(piecesToHandle(message, endOnRating, {.parallelFrom = 0, .minPart = 4096}), expected)
        << endOnRating;
  }
}

}  // namespace
