// The built service with VOLTKEEPER_EXTRA_READINGS unset, set to other values and set to 1:
// off, its body's families, types, help texts and UPS values are those of the service before
// the extra readings (a body recorded from it); on, the same plus the extra families, and a
// body that promtool and the protobuf library read. The log lines are the same either way.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../ports.h"
#include "test_files.h"

#ifdef VOLTKEEPER_HAVE_PROTOBUF
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/delimited_message_util.h>

#include "metrics.pb.h"
#endif

namespace voltkeeper {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWait = std::chrono::seconds(10);

// The service on a free port with a fake upsc of tests/fixtures/upsc and -ups sim; the setting's
// value when given (nullopt: unset). Killed by pid at the end.
class Service {
 public:
  explicit Service(std::optional<std::string> setting, const std::string& upscFixture = "ok.sh")
      : port_(voltkeeper::testports::freeTestPort()) {
    int errPipe[2];
    EXPECT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
    const std::string portText = std::to_string(port_);
    const std::string upsc = testing::fixture(upscFixture);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int devNull = ::open("/dev/null", O_RDWR);
      ::dup2(devNull, 0);
      ::dup2(devNull, 1);
      ::dup2(errPipe[1], 2);
      if (setting) {
        ::setenv("VOLTKEEPER_EXTRA_READINGS", setting->c_str(), 1);
      } else {
        ::unsetenv("VOLTKEEPER_EXTRA_READINGS");
      }
      const char* argv[] = {VOLTKEEPER_BINARY, "-ups",  "sim",        "-port",
                            portText.c_str(),  "-upsc", upsc.c_str(), nullptr};
      ::execv(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(errPipe[1]);
    stderr_ = errPipe[0];
  }
  ~Service() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stderr_);
  }

  // The response (head and body) to GET /metrics with the given Accept field, once a body holds
  // ups_status (the first poll's readings); empty if none did within the wait.
  std::string scrapeOncePolled(const std::string& accept = "") {
    const auto deadline = Clock::now() + kWait;
    while (Clock::now() < deadline) {
      std::string response = get("Accept: text/plain\r\n");
      if (response.find("\nups_status ") != std::string::npos) {
        return accept.empty() ? response : get("Accept: " + accept + "\r\n");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }

  // Standard error up to the second line (the service's start-up lines), port numbers as PORT.
  std::string startLines() {
    std::string text;
    const auto deadline = Clock::now() + kWait;
    while (std::count(text.begin(), text.end(), '\n') < 2 && Clock::now() < deadline) {
      pollfd p{stderr_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(stderr_, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    // The time stamp and the port differ from run to run.
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("time=\"")) line.erase(0, line.find('"', 6) + 2);
      const std::string port = std::to_string(port_);
      if (size_t at = line.find(port); at != std::string::npos)
        line.replace(at, port.size(), "PORT");
      out += line + "\n";
    }
    return out;
  }

 private:
  std::string get(const std::string& fields) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string response;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      const std::string request =
          "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + fields + "\r\n";
      (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      const auto deadline = Clock::now() + std::chrono::seconds(5);
      char buffer[65536];
      while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        response.append(buffer, static_cast<size_t>(n));
      }
    }
    ::close(fd);
    return response;
  }

  int port_;
  pid_t pid_ = -1;
  int stderr_ = -1;
};

std::string bodyOf(const std::string& response) {
  const size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// The head's field names in order, with the Content-Type's value.
std::string headShape(const std::string& response) {
  std::istringstream in(response.substr(0, response.find("\r\n\r\n")));
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Content-Type:")) {
      out += line + "\n";
    } else {
      out += line.substr(0, line.find(':')) + "\n";
    }
  }
  return out;
}

// The body's HELP and TYPE lines and its sample lines but those of the process_ and cpp_
// families, whose values change from scrape to scrape.
std::string stableLines(const std::string& body) {
  std::istringstream in(body);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("process_") || line.starts_with("cpp_")) continue;
    out += line + "\n";
  }
  return out;
}

// The recorded body: the service before the extra readings, started as Service starts it.
std::string bodyBefore() {
  return testing::readFile(std::string(VOLTKEEPER_FIXTURES) + "/body/before-extra-readings.txt");
}

TEST(ExtraReadingsSetting, AnythingButOneKeepsTheBodyOfBefore) {
  const std::string before = bodyBefore();
  ASSERT_FALSE(before.empty());
  std::optional<std::string> offHead;
  std::optional<std::string> offLines;
  for (std::optional<std::string> setting :
       {std::optional<std::string>(), std::optional<std::string>("0"),
        std::optional<std::string>(""), std::optional<std::string>("true")}) {
    SCOPED_TRACE(setting ? "\"" + *setting + "\"" : "unset");
    Service service(setting);
    const std::string response = service.scrapeOncePolled();
    ASSERT_FALSE(response.empty()) << "no body with the readings";
    EXPECT_EQ(stableLines(bodyOf(response)), before);
    if (!offHead) offHead = headShape(response);
    EXPECT_EQ(headShape(response), *offHead);
    const std::string lines = service.startLines();
    if (!offLines) offLines = lines;
    EXPECT_EQ(lines, *offLines);
  }
  EXPECT_EQ(*offLines,
            "level=info msg=\"Starting Voltkeeper on ups sim\" source=\"main.cpp:84\"\n"
            "level=info msg=\"Voltkeeper started on port PORT\" source=\"main.cpp:86\"\n");

  // On, the same head, the same start-up lines, and every line of before still there.
  Service on("1");
  const std::string response = on.scrapeOncePolled();
  EXPECT_EQ(headShape(response), *offHead);
  EXPECT_EQ(on.startLines(), *offLines);
  const std::string lines = stableLines(bodyOf(response));
  std::istringstream in(before);
  for (std::string line; std::getline(in, line);) {
    EXPECT_NE(lines.find(line + "\n"), std::string::npos) << line;
  }
}

// The extra families' sample lines for ok.sh's output.
TEST(ExtraReadingsSetting, OneAddsTheExtraFamilies) {
  Service service("1");
  const std::string body = bodyOf(service.scrapeOncePolled());
  std::istringstream in(body);
  std::string extra;
  const std::string before = bodyBefore();
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("process_") || line.starts_with("cpp_")) continue;
    if (before.find(line + "\n") == std::string::npos) extra += line + "\n";
  }
  // The revision is the build's; only its shape is known here.
  const size_t at = extra.find("voltkeeper_build_info{revision=\"");
  ASSERT_NE(at, std::string::npos) << extra;
  const size_t from = at + 32;
  const size_t to = extra.find('"', from);
  const std::string revision = extra.substr(from, to - from);
  EXPECT_TRUE(revision == "unknown" ||
              (revision.size() == 40 &&
               revision.find_first_not_of("0123456789abcdef") == std::string::npos))
      << revision;
  extra.replace(from, to - from, "REV");
  std::string flags;
  for (const char* flag : {"ALARM", "BOOST", "BYPASS", "CAL", "CHRG", "DISCHRG", "FSD", "HB", "LB",
                           "OB", "OFF", "OL", "OVER", "RB", "TEST", "TRIM"}) {
    flags += std::string("ups_status_flag{flag=\"") + flag + "\"} " +
             (std::string(flag) == "OL" ? "1" : "0") + "\n";
  }
  EXPECT_EQ(extra,
            "# HELP ups_info Which UPS this is, as upsc reports it; the value is always 1\n"
            "# TYPE ups_info gauge\n"
            "ups_info{driver=\"dummy-ups\",driver_version=\"2.8.0\",mfr=\"Dummy Manufacturer\","
            "model=\"Dummy UPS\",ups_name=\"sim\"} 1\n"
            "# HELP ups_status_flag UPS status flag, 1 while ups.status holds its word, else 0\n"
            "# TYPE ups_status_flag gauge\n" +
                flags +
                "# HELP voltkeeper_build_info Voltkeeper's version and the commit it was built "
                "from; the value is always 1\n# TYPE voltkeeper_build_info gauge\n"
                "voltkeeper_build_info{revision=\"REV\",version=\"" VOLTKEEPER_EXPECTED_VERSION
                "\"} 1\n");
}

// The model name of latin1.sh, its Latin-1 bytes replaced, in the text format's escaping.
constexpr const char* kLatin1ModelText =
    "model=\"Smart \\\"UPS\\\" 1500 \\\\ G\xEF\xBF\xBDrt\xEF\xBF\xBD\"";

TEST(ExtraReadingsSetting, PromtoolAcceptsTheBodyWithTheSettingOn) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed";
  }
  Service service("1", "latin1.sh");
  const std::string body = bodyOf(service.scrapeOncePolled());
  ASSERT_NE(body.find("ups_status_flag"), std::string::npos);
  EXPECT_NE(body.find(kLatin1ModelText), std::string::npos) << body;
  testing::TempDir dir("voltkeeper-promtool");
  const std::string input = (dir.path() / "body.txt").string();
  const std::string findings = (dir.path() / "findings.txt").string();
  { std::ofstream(input, std::ios::binary) << body; }
  const int status =
      std::system(("promtool check metrics < '" + input + "' > '" + findings + "' 2>&1").c_str());
  EXPECT_EQ(status, 0) << testing::readFile(findings);
  EXPECT_EQ(testing::readFile(findings), "");
}

#ifdef VOLTKEEPER_HAVE_PROTOBUF
TEST(ExtraReadingsSetting, TheProtobufLibraryDecodesTheBodyWithTheSettingOn) {
  Service service("1", "latin1.sh");
  const std::string body = bodyOf(service.scrapeOncePolled(
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
      "encoding=delimited"));
  ASSERT_FALSE(body.empty());
  google::protobuf::io::ArrayInputStream stream(body.data(), static_cast<int>(body.size()));
  std::vector<io::prometheus::client::MetricFamily> families;
  for (;;) {
    io::prometheus::client::MetricFamily family;
    bool clean = false;
    if (!google::protobuf::util::ParseDelimitedFromZeroCopyStream(&family, &stream, &clean)) {
      EXPECT_TRUE(clean) << "a message does not parse after " << families.size();
      break;
    }
    families.push_back(std::move(family));
  }
  std::optional<io::prometheus::client::MetricFamily> info, flags;
  for (const auto& family : families) {
    if (family.name() == "ups_info") info = family;
    if (family.name() == "ups_status_flag") flags = family;
  }
  ASSERT_TRUE(info && flags);
  ASSERT_EQ(info->metric_size(), 1);
  std::string labels;
  for (const auto& label : info->metric(0).label())
    labels += label.name() + "=" + label.value() + ";";
  EXPECT_EQ(labels,
            "driver=dummy-ups;driver_version=2.8.0;mfr=Dummy Manufacturer;"
            "model=Smart \"UPS\" 1500 \\ G\xEF\xBF\xBDrt\xEF\xBF\xBD;ups_name=sim;");
  EXPECT_EQ(info->metric(0).gauge().value(), 1);
  EXPECT_EQ(flags->metric_size(), 16);
}
#endif

}  // namespace
}  // namespace voltkeeper
