// The test server under attack from clients that are not paired, over real sockets: request
// bodies that would fill memory, connections that cost nothing to hold, a process out of
// descriptors. Each attack is bounded in connections and seconds; meanwhile a paired phone asks
// for /info with curl and must get its answer.

#include "json.h"
#include "server_test_support.h"
#include "test_server_process.h"
#include "test_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <curl/curl.h>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace tessaron
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::run_capture;
using testing::shell_quote;
using testing::TestCertificates;
using testing::TestServerProcess;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
// AddressSanitizer keeps freed memory in quarantine.
constexpr bool MEASURES_MEMORY = !SANITIZED;

// The resident memory of a process in bytes, from /proc.
std::uint64_t resident_bytes(pid_t pid)
{
    auto status = std::ifstream{ fmt::format("/proc/{}/status", pid) };
    for (auto line = std::string{}; std::getline(status, line);)
    {
        if (line.starts_with("VmRSS:"))
        {
            return std::stoull(line.substr(6)) * 1024;
        }
    }
    return 0;
}

class ServerLimitsTest : public testing::TempDirTest
{
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        for (auto const* program : { "curl", "python3", "prlimit" })
        {
            if (!testing::have_program(program))
            {
                FAIL() << program << " is missing (tools/packages.txt)";
            }
        }
        fs::create_directories(dir_ / "data");
        fs::create_directories(dir_ / "target");
        std::ofstream{ dir_ / "data" / "config.json" } << R"({"target_dir": )"
                                                      << json::Value((dir_ / "target").string()).dump()
                                                      << R"(, "server_name": "Test PC", "preferred_port": 0})";
        certs_ = &TestCertificates::get();
    }

    // Starts the test server with these options (and a prefix program such as prlimit), pairs
    // the phone (the "ec" certificate) and returns the port.
    std::string start(std::vector<std::string> options, std::vector<std::string> prefix = {})
    {
        options.insert(options.begin(), { "--data-dir", (dir_ / "data").string(), "--bind", "127.0.0.1" });
        server_.emplace(options, dir_ / "out", dir_ / "err", prefix);
        auto const line = server_->ready_line();
        EXPECT_TRUE(line) << server_->log();
        auto const ready = json::parse(line.value_or(""));
        EXPECT_TRUE(ready) << line.value_or("");
        if (!ready)
        {
            return "";
        }
        port_ = std::to_string((*ready)["port"].get<int>());
        auto const body = R"({"v":1,"token":)" + (*ready)["pairing"]["token"].dump() + R"(,"device_name":"Phone"})";
        auto const paired = run_capture(curl(certs_->ec) + "--data-binary " + shell_quote(body) + " " + url("/pair"));
        EXPECT_EQ(R"({"device_name":"Phone","server_name":"Test PC"})", paired.output);
        return port_;
    }

    std::string url(std::string_view path) const
    {
        return "https://127.0.0.1:" + port_ + std::string{ path };
    }

    static std::string curl(TestCertificates::Client const& client)
    {
        return "curl -sk --max-time 20 --cert " + shell_quote(client.cert) + " --key " + shell_quote(client.key) + " ";
    }

    // The paired phone's GET /info over HTTP/2: its status and the seconds it took.
    std::pair<std::string, double> phone_info() const
    {
        auto const begin = Clock::now();
        auto const answer = run_capture(curl(certs_->ec) + "--http2 -o /dev/null -w '%{http_code}' " + url("/info"));
        return { answer.output, std::chrono::duration<double>(Clock::now() - begin).count() };
    }

    // The hostile client's report (hostile_client.py) for COUNT connections of MODE, with the
    // "ec_other" certificate unless told another.
    json::Value hold(std::string const& mode, int count, double seconds,
                     TestCertificates::Client const* client = nullptr) const
    {
        return hostile(fmt::format("{} {} {}", mode, count, seconds), client);
    }

    // The hostile client's report for these arguments after the certificate.
    json::Value hostile(std::string const& arguments, TestCertificates::Client const* client = nullptr) const
    {
        auto const script = std::string{ TESSARON_SOURCE_DIR } + "/core/tests/hostile_client.py";
        auto const& as = client != nullptr ? *client : certs_->ec_other;
        auto const output = run_capture(fmt::format("python3 {} {} {} {} {}", shell_quote(script), port_,
                                                    shell_quote(as.cert), shell_quote(as.key), arguments));
        auto report = json::parse(output.output);
        EXPECT_TRUE(report) << output.output;
        return report.value_or(json::Value::object());
    }

    // Pairs the "ec_other" certificate as a second phone, the one that misbehaves.
    void pair_other() const
    {
        auto const body = R"({"v":1,"token":)" + json::Value(new_token()).dump() + R"(,"device_name":"Other"})";
        auto const paired =
            run_capture(curl(certs_->ec_other) + "--data-binary " + shell_quote(body) + " " + url("/pair"));
        EXPECT_EQ(R"({"device_name":"Other","server_name":"Test PC"})", paired.output);
    }

    // The temporary files of unfinished uploads that hold exactly `bytes` bytes.
    std::size_t temporary_files_of(std::uintmax_t bytes) const
    {
        auto count = std::size_t{ 0 };
        auto ec = std::error_code{};
        for (auto const& entry : fs::directory_iterator{ dir_ / "target" / ".tessaron-tmp", ec })
        {
            auto size_ec = std::error_code{};
            count += entry.file_size(size_ec) == bytes && !size_ec ? 1 : 0;
        }
        return count;
    }

    // A new pairing token from the test server (the one before stops working).
    std::string new_token() const
    {
        auto const before = server_->output_lines().size();
        EXPECT_TRUE(server_->input("pair\n"));
        auto lines = server_->output_lines();
        for (auto waited = 0; lines.size() <= before && waited < 500; ++waited)
        {
            std::this_thread::sleep_for(20ms);
            lines = server_->output_lines();
        }
        EXPECT_GT(lines.size(), before) << server_->log();
        auto const answer = json::parse(lines.size() > before ? lines[before] : "");
        return answer ? (*answer)["pairing"]["token"].get<std::string>() : "";
    }

    // Runs a Python script (its text) and parses the JSON it prints.
    json::Value python(std::string const& name, std::string const& script) const
    {
        std::ofstream{ dir_ / name } << script;
        auto const output = run_capture("python3 " + shell_quote((dir_ / name).string()));
        auto value = json::parse(output.output);
        EXPECT_TRUE(value) << output.output;
        return value.value_or(json::Value::object());
    }

    // Announces a file of these bytes for the phone and returns its upload id.
    std::string announce(std::string const& name, std::string const& content) const
    {
        auto const file = dir_ / name;
        testing::write_text(file, content);
        auto const body = fmt::format(R"({{"name":{},"size":{},"hash":{}}})", json::Value(name).dump(), content.size(),
                                      json::Value(testing::b3sum_base64url(file)).dump());
        auto const answer = run_capture(curl(certs_->ec) + "-H 'content-type: application/json' --data-binary " +
                                        shell_quote(body) + " " + url("/uploads"));
        auto const parsed = json::parse(answer.output);
        EXPECT_TRUE(parsed && parsed->contains("upload_id")) << answer.output;
        return parsed && parsed->contains("upload_id") ? (*parsed)["upload_id"].get<std::string>() : "";
    }

    // What curl got for a PATCH from the offset whose body it read from a pipe, and how long the
    // answer took from the moment the pipe paused.
    struct PausedUpload
    {
        std::string answer; // curl's output: the answer's head, then the status
        double seconds = 0;
    };

    // PATCH /uploads/{id} with curl (`protocol` its option for HTTP/1.1 or HTTP/2), its body read
    // from a pipe that gives `sent` and then pauses, as a phone that leaves the network does. The
    // pipe is closed once curl has its answer (or gave up); with `while_paused`, once that has run
    // during the pause, which then ends the body.
    PausedUpload patch_from_pausing_pipe(std::string const& id, std::uint64_t offset, std::string const& protocol,
                                         std::string const& sent, std::function<void()> const& while_paused = {}) const
    {
        auto const pipe = dir_ / ("pipe-" + id);
        EXPECT_EQ(0, ::mkfifo(pipe.c_str(), 0600));
        auto answer =
            std::async(std::launch::async,
                       [&]
                       {
                           return run_capture(
                               curl(certs_->ec) + protocol + " -X PATCH -H 'Upload-Offset: " + std::to_string(offset) +
                               "' -H 'content-type: application/offset+octet-stream' -T - -D - -o /dev/null -w "
                               "'%{http_code}' --max-time 60 " +
                               url("/uploads/" + id) + " < " + shell_quote(pipe.string()));
                       });
        auto out = std::ofstream{ pipe, std::ios::binary }; // once curl's shell has opened the other end
        out << sent << std::flush;
        auto const paused = Clock::now();
        if (while_paused)
        {
            while_paused();
            out.close();
        }
        auto const got = answer.wait_for(30s);
        auto const seconds = std::chrono::duration<double>(Clock::now() - paused).count();
        out.close();
        return PausedUpload{ .answer = got == std::future_status::ready ? answer.get().output : "",
                             .seconds = seconds };
    }

    // Whether, within 10 s, the server holds the upload's temporary file open: a request of it
    // is being received.
    bool wait_until_receiving(std::string const& id) const
    {
        auto const temporary = dir_ / "target" / ".tessaron-tmp" / id;
        auto const folder = fs::path{ fmt::format("/proc/{}/fd", server_->pid()) };
        for (auto const end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(20ms))
        {
            auto ec = std::error_code{};
            for (auto it = fs::directory_iterator{ folder, ec }; !ec && it != fs::directory_iterator{};
                 it.increment(ec))
            {
                auto link_ec = std::error_code{};
                if (fs::read_symlink(it->path(), link_ec) == temporary)
                {
                    return true;
                }
            }
        }
        return false;
    }

    // The rest of the file from the offset, as the phone sends it after a stall: the answer.
    std::string patch_rest(std::string const& id, std::string const& content, std::size_t offset) const
    {
        auto const rest = dir_ / ("rest-" + id);
        testing::write_text(rest, content.substr(offset));
        return run_capture(curl(certs_->ec) + "-X PATCH -H 'Upload-Offset: " + std::to_string(offset) +
                           "' -H 'content-type: application/offset+octet-stream' --data-binary @" +
                           shell_quote(rest.string()) + " " + url("/uploads/" + id))
            .output;
    }

    std::size_t log_count(std::string_view message) const
    {
        auto const log = server_->log();
        auto count = std::size_t{ 0 };
        for (auto at = log.find(message); at != std::string::npos; at = log.find(message, at + 1))
        {
            ++count;
        }
        return count;
    }

    TestCertificates const* certs_ = nullptr;
    std::optional<TestServerProcess> server_;
    std::string port_;
};

// POST /pair bodies over HTTP/2 from a client that is not paired, on several connections of up to
// 200 streams each, through libcurl: each stream sends its body piece by piece and then stops
// short of its end, holding the stream open.
class PairFlood
{
public:
    PairFlood(std::string const& url, TestCertificates::Client const& client, int connections, int streams,
              std::size_t bytes_per_stream)
        : bytes_per_stream_{ bytes_per_stream }
    {
        for (auto c = 0; c < connections; ++c)
        {
            // One multi handle per connection: each has a connection cache of its own.
            auto* multi = curl_multi_init();
            curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
            curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
            curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, 200L);
            multis_.push_back(multi);
            for (auto s = 0; s < streams; ++s)
            {
                auto& stream = streams_.emplace_back(std::make_unique<Stream>());
                stream->flood = this;
                auto* h = curl_easy_init();
                stream->handle = h;
                curl_easy_setopt(h, CURLOPT_URL, url.c_str());
                curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
                curl_easy_setopt(h, CURLOPT_SSLCERT, client.cert.c_str());
                curl_easy_setopt(h, CURLOPT_SSLKEY, client.key.c_str());
                curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
                curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
                curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
                curl_easy_setopt(h, CURLOPT_POST, 1L);
                // Half announce their length, half none: both the announced and the counted limit
                // are met.
                curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                                 s % 2 == 0 ? static_cast<curl_off_t>(bytes_per_stream + 1) : curl_off_t{ -1 });
                curl_easy_setopt(h, CURLOPT_READFUNCTION, &Stream::read);
                curl_easy_setopt(h, CURLOPT_READDATA, stream.get());
                curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Stream::discard);
                curl_multi_add_handle(multi, h);
            }
        }
    }
    PairFlood(PairFlood const&) = delete;
    PairFlood& operator=(PairFlood const&) = delete;
    ~PairFlood()
    {
        for (auto const& s : streams_)
        {
            for (auto* multi : multis_)
            {
                curl_multi_remove_handle(multi, s->handle);
            }
            curl_easy_cleanup(s->handle);
        }
        for (auto* multi : multis_)
        {
            curl_multi_cleanup(multi);
        }
    }

    // Drives every transfer for that long.
    void run_for(std::chrono::milliseconds time)
    {
        auto const end = Clock::now() + time;
        while (Clock::now() < end)
        {
            for (auto* multi : multis_)
            {
                auto running = 0;
                curl_multi_perform(multi, &running);
                curl_multi_poll(multi, nullptr, 0, 10, nullptr);
            }
        }
    }

    // How many streams were answered with each status (0: no answer yet).
    std::map<long, int> statuses() const
    {
        auto out = std::map<long, int>{};
        for (auto const& s : streams_)
        {
            auto code = 0L;
            curl_easy_getinfo(s->handle, CURLINFO_RESPONSE_CODE, &code);
            ++out[code];
        }
        return out;
    }

private:
    struct Stream
    {
        PairFlood* flood = nullptr;
        CURL* handle = nullptr;
        std::size_t sent = 0;

        static std::size_t read(char* buffer, std::size_t size, std::size_t n, void* user)
        {
            auto& self = *static_cast<Stream*>(user);
            auto const left = self.flood->bytes_per_stream_ - self.sent;
            if (left == 0)
            {
                return CURL_READFUNC_PAUSE; // one byte short of the end, for ever
            }
            auto const count = std::min({ size * n, left, std::size_t{ 16384 } });
            std::fill_n(buffer, count, ' ');
            self.sent += count;
            return count;
        }
        static std::size_t discard(char*, std::size_t size, std::size_t n, void*)
        {
            return size * n;
        }
    };

    std::size_t bytes_per_stream_;
    std::vector<CURLM*> multis_;
    std::vector<std::unique_ptr<Stream>> streams_;
};

TEST_F(ServerLimitsTest, PairBodiesOfUnpairedClientsAreBoundedAndEndInTime)
{
    ASSERT_FALSE(start({ "--body-timeout-ms", "2000" }).empty());
    auto const pid = server_->pid();
    // Settled: the first connections and requests made what the server keeps for good.
    for (auto i = 0; i < 3; ++i)
    {
        EXPECT_EQ("200", phone_info().first);
    }
    auto const before = resident_bytes(pid);

    auto phone = std::pair<std::string, double>{};
    auto peak = std::uint64_t{ 0 };
    std::map<long, int> statuses;
    {
        // 2 connections x 200 streams, each stopping 1 byte short of 1 MiB: held whole, that
        // would be 400 MB.
        auto flood = PairFlood{ url("/pair"), certs_->ec_other, 2, 200, 1024 * 1024 - 1 };
        auto asking = std::thread{ [&] {
            std::this_thread::sleep_for(1500ms);
            phone = phone_info();
        } };
        auto const end = Clock::now() + 4s;
        while (Clock::now() < end)
        {
            flood.run_for(200ms);
            peak = std::max(peak, resident_bytes(pid));
        }
        asking.join();
        statuses = flood.statuses();
    }
    EXPECT_EQ("200", phone.first) << "the paired phone was not served during the flood";
    RecordProperty("phone_seconds", fmt::format("{:.3f}", phone.second));
    RecordProperty("peak_growth_bytes", std::to_string(peak - std::min(peak, before)));
    // Refused by length (413), cut off by the body deadline (400) or by the shared budget (503):
    // no stream of it is held to its end.
    auto answered = 0;
    for (auto const& [status, count] : statuses)
    {
        EXPECT_TRUE(status == 0 || status == 400 || status == 413 || status == 503) << status;
        answered += status == 0 ? 0 : count;
    }
    EXPECT_GT(answered, 0);
    EXPECT_GT(statuses[413], 0) << "bodies past the limit of a client that is not paired";

    if (MEASURES_MEMORY)
    {
        EXPECT_LT(peak, before + (64u << 20)) << "before " << before << ", peak " << peak;
        // Once the attacker is gone, the memory goes back to its level.
        auto after = resident_bytes(pid);
        for (auto waited = 0; after > before + (16u << 20) && waited < 50; ++waited)
        {
            std::this_thread::sleep_for(100ms);
            after = resident_bytes(pid);
        }
        EXPECT_LT(after, before + (16u << 20)) << "before " << before << ", after " << after;
    }
    EXPECT_EQ("200", phone_info().first);
}

// A new phone pairs while a client that is not paired, from the same address, holds as many
// unfinished /pair bodies of 16,383 bytes as its connections and streams allow and fills the
// shared budget: a pairing request is small enough to need none of it.
TEST_F(ServerLimitsTest, PairingGetsThroughAFloodOfUnfinishedPairBodies)
{
    ASSERT_FALSE(start({ "--body-timeout-ms", "10000" }).empty());
    auto const token = new_token();
    auto flood = PairFlood{ url("/pair"), certs_->ec_other, 16, 8, 16'383 };
    flood.run_for(1500ms);
    auto const body = R"({"v":1,"token":)" + json::Value(token).dump() + R"(,"device_name":"Tablet"})";
    auto pairing = testing::CommandOutput{};
    auto answered = std::atomic<bool>{ false };
    auto asking = std::thread{ [&] {
        pairing = run_capture(curl(certs_->rsa) + "--http2 -w '\n%{http_code}' --data-binary " + shell_quote(body) +
                              " " + url("/pair"));
        answered = true;
    } };
    for (auto const end = Clock::now() + 25s; !answered && Clock::now() < end;)
    {
        flood.run_for(100ms); // the flood goes on meanwhile
    }
    asking.join();
    EXPECT_EQ("{\"device_name\":\"Tablet\",\"server_name\":\"Test PC\"}\n200", pairing.output);
    auto statuses = flood.statuses();
    EXPECT_GT(statuses[503], 0) << "the flood did not fill the budget";
    EXPECT_GT(statuses[0], 0) << "no body of the flood was held";
}

// The registry is asked again before the oldest connection not known to be paired is closed to
// make room: a phone that paired on its connection after the handshake keeps it.
TEST_F(ServerLimitsTest, PhonePairedSinceItsHandshakeIsNotClosedAsUnpaired)
{
    ASSERT_FALSE(start({ "--max-unpaired", "4" }).empty());
    auto const token = new_token();
    auto const script = fmt::format(
        "import json,socket,ssl,time\n"
        "def ctx(cert,key):\n"
        "  c=ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT);c.check_hostname=False;c.verify_mode=ssl.CERT_NONE\n"
        "  c.load_cert_chain(cert,key);c.set_alpn_protocols(['http/1.1']);return c\n"
        "def connect(c): return c.wrap_socket(socket.create_connection(('127.0.0.1',{port})))\n"
        "def ask(s,r):\n"
        "  try:\n"
        "    s.sendall(r);a=b''\n"
        "    while b'\\r\\n\\r\\n' not in a:\n"
        "      p=s.recv(4096)\n"
        "      if not p: return 'closed'\n"
        "      a+=p\n"
        "    return a.split(b'\\r\\n')[0].decode()\n"
        "  except OSError: return 'closed'\n"
        "phone=connect(ctx({cert},{key}))\n"
        "body=json.dumps({{'v':1,'token':{token},'device_name':'Tablet'}}).encode()\n"
        "paired=ask(phone,b'POST /pair HTTP/1.1\\r\\nHost: pc\\r\\nContent-Length: '+str(len(body)).encode()+b'\\r\\n\\r\\n'+body)\n"
        "others=[connect(ctx({other_cert},{other_key})) for _ in range(12)]\n"
        "time.sleep(0.5)\n"
        "def gone(s):\n"
        "  s.setblocking(False)\n"
        "  try: return s.recv(1)==b''\n"
        "  except (BlockingIOError,ssl.SSLWantReadError): return False\n"
        "  except OSError: return True\n"
        "info=ask(phone,b'GET /info HTTP/1.1\\r\\nHost: pc\\r\\n\\r\\n')\n"
        "print(json.dumps([paired,info,sum(1 for o in others if gone(o))]))\n",
        fmt::arg("port", port_), fmt::arg("cert", json::Value(certs_->rsa.cert).dump()),
        fmt::arg("key", json::Value(certs_->rsa.key).dump()), fmt::arg("token", json::Value(token).dump()),
        fmt::arg("other_cert", json::Value(certs_->ec_other.cert).dump()),
        fmt::arg("other_key", json::Value(certs_->ec_other.key).dump()));
    auto const answers = python("late_pairing.py", script);
    EXPECT_EQ("HTTP/1.1 200 OK", answers[0]) << answers.dump();
    EXPECT_EQ("HTTP/1.1 200 OK", answers[1]) << "the phone's connection was closed as unpaired: " << answers.dump();
    EXPECT_EQ(8, answers[2].get<int>()) << "closed to make room, of the 12 others: " << answers.dump();
}

// A client that is not paired and pipelines requests without ever reading the answers is closed
// once an answer has not been written within the idle limit. How soon the answers stop moving
// depends on how much the socket buffers take (some MB on loopback, 12 s under the sanitizers on
// a busy machine); the close is measured from that moment, and the client waits 25 s from it, so
// that the server's other limit for answers (30 s without progress) does not pass for this one.
TEST_F(ServerLimitsTest, UnpairedClientThatPipelinesAndNeverReadsIsClosed)
{
    ASSERT_FALSE(start({ "--unpaired-idle-ms", "1500" }).empty());
    auto const report = hold("pipeline", 4, 25.0);
    ASSERT_EQ(4u, report["closed"].size()) << report.dump();
    ASSERT_EQ(4u, report["stalled"].size()) << report.dump();
    for (auto i = 0u; i < 4u; ++i)
    {
        EXPECT_GT(report["sent"][i].get<int>(), 100) << report.dump();
        ASSERT_FALSE(report["closed"][i].is_null()) << "still open 25 s after its answers stopped: " << report.dump();
        EXPECT_LT(report["closed"][i].get<double>() - report["stalled"][i].get<double>(), 15.0) << report.dump();
    }
    EXPECT_EQ("200", phone_info().first);
}

// A paired phone sends photo-sized PATCH bodies on one HTTP/2 connection, one stream after the
// other, each stopping one byte short of its end and then held. Their bytes reach the temporary
// files within moments instead of waiting in memory for ends that never come, and the other
// phone is served meanwhile.
TEST_F(ServerLimitsTest, PhotoBodiesStalledOneByteShortOfTheirEndAreWrittenOutNotHeld)
{
    // A budget for bodies smaller than the bodies held: what waits for its write stays within it.
    ASSERT_FALSE(start({ "--body-budget", "4194304" }).empty());
    pair_other();
    auto const pid = server_->pid();
    for (auto i = 0; i < 3; ++i)
    {
        EXPECT_EQ("200", phone_info().first);
    }
    constexpr auto STREAMS = 40;
    constexpr auto BYTES = 1'000'000;
    auto const before = resident_bytes(pid);
    auto report = json::Value::object();
    auto done = std::atomic<bool>{ false };
    auto attacking = std::thread{ [&]
                                  {
                                      report = hostile(fmt::format("stall-h2 1 {} {} 2.5", STREAMS, BYTES));
                                      done = true;
                                  } };
    auto peak = before;
    auto written = std::size_t{ 0 };
    auto phone = std::pair<std::string, double>{};
    auto const began = Clock::now();
    while (!done)
    {
        peak = std::max(peak, resident_bytes(pid));
        written = std::max(written, temporary_files_of(BYTES - 1));
        if (phone.first.empty() && (written == STREAMS || Clock::now() - began > 1500ms))
        {
            phone = phone_info();
        }
        std::this_thread::sleep_for(50ms);
    }
    attacking.join();
    EXPECT_EQ(STREAMS, report["stalled"].get<int>()) << report.dump();
    EXPECT_EQ(0u, report["answers"].size()) << "a held stream was answered before its wait ran out: " << report.dump();
    EXPECT_EQ(static_cast<std::size_t>(STREAMS), written)
        << "the held bodies' bytes did not all reach their temporary files while held";
    EXPECT_EQ("200", phone.first) << "the other phone was not served while the bodies were held";
    RecordProperty("peak_growth_bytes", std::to_string(peak - std::min(peak, before)));
    if (MEASURES_MEMORY)
    {
        // Held in memory, the bodies alone would be 40 MB.
        EXPECT_LT(peak, before + (20u << 20)) << "before " << before << ", peak " << peak;
    }
}

// A paired phone's connections are bounded in number: each one past the limit closes the oldest
// of its idle connections, never one with a request in progress, and another phone is served.
TEST_F(ServerLimitsTest, PairedPhoneConnectionsAreCappedByClosingTheOldestIdleOne)
{
    ASSERT_FALSE(start({ "--max-device-connections", "8" }).empty());
    pair_other();
    // The oldest connection is busy: a PATCH body stalled one byte short of its end.
    auto busy = json::Value::object();
    auto busy_done = std::atomic<bool>{ false };
    auto stalling = std::thread{ [&]
                                 {
                                     busy = hostile("stall-http1 1 1000 4");
                                     busy_done = true;
                                 } };
    for (auto waited = 0; temporary_files_of(999) == 0 && !busy_done && waited < 400; ++waited)
    {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(1u, temporary_files_of(999)) << "the stalled body did not arrive";

    auto const report = hold("idle", 30, 1.0);
    stalling.join();
    ASSERT_EQ(30u, report["closed"].size()) << report.dump();
    for (auto i = 0u; i < 30u; ++i)
    {
        // The busy connection and the 7 newest idle ones are the 8 kept.
        EXPECT_EQ(i < 23u, !report["closed"][i].is_null()) << i << ": " << report.dump();
        EXPECT_EQ("HTTP/1.1 200 OK", report["statuses"][i]) << report.dump();
    }
    EXPECT_EQ(1, busy["stalled"].get<int>()) << busy.dump();
    EXPECT_EQ(0, busy["closed"].get<int>()) << "the connection with a request in progress was closed: " << busy.dump();
    EXPECT_EQ("200", phone_info().first);
}

// A body that stops coming is given up after the body deadline: the answer is 400 and the
// connection is closed. A chunked body that stops between two chunks is held to it as well.
TEST_F(ServerLimitsTest, StalledPairBodyIsAnsweredAfterTheDeadline)
{
    ASSERT_FALSE(start({ "--body-timeout-ms", "1000" }).empty());
    for (auto const* framing :
         { "Content-Length: 100\r\n\r\n{\"v\":1,", "Transfer-Encoding: chunked\r\n\r\n7\r\n{\"v\":1,\r\n" })
    {
        SCOPED_TRACE(framing);
        auto const head = std::string{ "POST /pair HTTP/1.1\r\nHost: pc\r\n" } + framing;
        auto const answer = run_capture(fmt::format(
            "(printf {}; sleep 4) | timeout 10 openssl s_client -quiet -no_ign_eof -alpn http/1.1 -cert {} -key {} "
            "-connect 127.0.0.1:{} 2>/dev/null",
            shell_quote(head), shell_quote(certs_->ec_other.cert), shell_quote(certs_->ec_other.key), port_));
        // s_client writes its certificate checks before what it received.
        EXPECT_NE(std::string::npos, answer.output.find("\nHTTP/1.1 400 Bad Request\r\n")) << answer.output;
        EXPECT_NE(std::string::npos,
                  answer.output.find("Failed to buffer the request body: the body did not arrive in time"))
            << answer.output;
    }
}

// A phone that leaves the network in the middle of an upload: its body stops inside a chunk's
// data, right after a whole chunk, or inside the size line of the next one, sent by curl from a
// pipe that pauses (chunked over HTTP/1.1, DATA frames over HTTP/2) or written raw. Each request
// is answered after the wait for the next piece with the bytes it got, and the upload takes the
// rest at once: a stalled request does not keep it busy.
TEST_F(ServerLimitsTest, BodyThatStopsIsAnsweredAfterThePieceWaitAndTheUploadGoesOn)
{
    ASSERT_FALSE(start({ "--chunk-idle-ms", "1000" }).empty());
    struct Case
    {
        char const* name;
        char const* protocol; // curl's, or none for the raw chunked body
        std::string raw_end;  // what the raw body sends after its first 1024 bytes of chunk data
        std::size_t kept;
    };
    auto const cases = std::vector<Case>{
        { "curl, HTTP/1.1 chunked", "--http1.1", "", 3000 },
        { "curl, HTTP/2", "--http2", "", 3000 },
        { "raw, inside a chunk's data", nullptr, "", 500 },
        { "raw, after a whole chunk", nullptr, "\r\n", 1024 },
        { "raw, inside the next size line", nullptr, "\r\n4", 1024 },
    };
    auto number = 0u;
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const content = testing::random_bytes(5000, ++number);
        auto const id = announce(fmt::format("stall-{}.jpg", number), content);
        if (c.protocol != nullptr)
        {
            // curl waits for its pipe and reads no answer meanwhile: the phone's retry shows
            // whether the stalled request still holds the upload (409 busy).
            auto retried = std::string{};
            auto const begin = Clock::now();
            auto seconds = 0.0;
            patch_from_pausing_pipe(id, 0, c.protocol, content.substr(0, c.kept),
                                    [&]
                                    {
                                        EXPECT_TRUE(wait_until_receiving(id));
                                        while (Clock::now() - begin < 15s)
                                        {
                                            retried = patch_rest(id, content, c.kept);
                                            if (retried.find("busy") == std::string::npos)
                                            {
                                                break;
                                            }
                                            std::this_thread::sleep_for(200ms);
                                        }
                                        seconds = std::chrono::duration<double>(Clock::now() - begin).count();
                                    });
            EXPECT_EQ(R"({"stored":true})", retried);
            // The wait is a second; without it the upload stays busy while the phone is away.
            EXPECT_LT(seconds, 15.0);
            continue;
        }
        auto answer = std::string{};
        auto seconds = 0.0;
        {
            // The raw body: one chunk of 1024 bytes declared, of which `kept` come, then `raw_end`.
            auto const data = content.substr(0, std::min<std::size_t>(c.kept, 1024));
            auto const body = dir_ / fmt::format("raw-{}.body", number);
            testing::write_text(body, "400\r\n" + data + (c.kept < 1024 ? "" : c.raw_end));
            auto const script =
                fmt::format(R"(
import json, socket, ssl, time
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
context.load_cert_chain({cert}, {key})
context.set_alpn_protocols(["http/1.1"])
sock = context.wrap_socket(socket.create_connection(("127.0.0.1", {port})))
sock.sendall(b"PATCH /uploads/{id} HTTP/1.1\r\nHost: pc\r\nUpload-Offset: 0\r\n"
             b"Content-Type: application/offset+octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
             + open({body}, "rb").read())
begin = time.monotonic()
sock.settimeout(20)
answer = b""
try:
    while b"\r\n\r\n" not in answer:
        piece = sock.recv(4096)
        if not piece:
            break
        answer += piece
except OSError:
    pass
print(json.dumps({{"answer": answer.decode("latin-1"), "seconds": time.monotonic() - begin}}))
)",
                            fmt::arg("cert", json::Value(certs_->ec.cert).dump()),
                            fmt::arg("key", json::Value(certs_->ec.key).dump()), fmt::arg("port", port_),
                            fmt::arg("id", id), fmt::arg("body", json::Value(body.string()).dump()));
            auto const report = python(fmt::format("raw-{}.py", number), script);
            answer = report.contains("answer") ? report["answer"].get<std::string>() : "";
            seconds = report.contains("seconds") ? report["seconds"].get<double>() : 0.0;
        }
        EXPECT_NE(std::string::npos, answer.find(" 204")) << answer;
        EXPECT_NE(std::string::npos, answer.find(fmt::format("upload-offset: {}\r\n", c.kept))) << answer;
        EXPECT_LT(seconds, 15.0) << answer;
        EXPECT_EQ(R"({"stored":true})", patch_rest(id, content, c.kept));
    }
    EXPECT_EQ(cases.size(), log_count("chunk stream stalled, releasing session")) << server_->log();
}

// Every descriptor the server holds while it serves, its listener, connections and the file an
// upload is being written to, is closed on exec: a program started meanwhile by the process that
// runs the server gets none of them.
TEST_F(ServerLimitsTest, DescriptorsOfTheServerAreClosedOnExec)
{
    ASSERT_FALSE(start({}).empty());
    auto const content = testing::random_bytes(4096, 7);
    auto const id = announce("held.jpg", content);
    auto const temporary = dir_ / "target" / ".tessaron-tmp" / id;
    auto held = std::map<std::string, bool>{}; // what each descriptor is, and whether it is closed on exec
    auto const inspect = [&]
    {
        EXPECT_TRUE(wait_until_receiving(id));
        auto ec = std::error_code{};
        auto const folder = fs::path{ fmt::format("/proc/{}/fd", server_->pid()) };
        for (auto const& entry : fs::directory_iterator{ folder })
        {
            auto const target = fs::read_symlink(entry.path(), ec).string();
            // Its own, not what it was given by this test: sockets, and files in the test's folder.
            if (std::stoi(entry.path().filename().string()) < 3 ||
                !(target.starts_with("socket:") || target.starts_with(dir_.string())))
            {
                continue;
            }
            auto info =
                std::ifstream{ fmt::format("/proc/{}/fdinfo/{}", server_->pid(), entry.path().filename().string()) };
            for (auto line = std::string{}; std::getline(info, line);)
            {
                if (line.starts_with("flags:"))
                {
                    held[target] = (std::stoul(line.substr(6), nullptr, 8) & O_CLOEXEC) != 0;
                }
            }
        }
    };
    auto const paused = patch_from_pausing_pipe(id, 0, "--http1.1", content.substr(0, 1000), inspect);
    EXPECT_NE(std::string::npos, paused.answer.find("upload-offset: 1000\r\n")) << paused.answer;
    auto sockets = 0;
    for (auto const& [target, closed_on_exec] : held)
    {
        EXPECT_TRUE(closed_on_exec) << target;
        sockets += target.starts_with("socket:") ? 1 : 0;
    }
    EXPECT_GE(sockets, 2) << "the listener and the upload's connection";
    EXPECT_EQ(1u, held.count(temporary.string())) << "the upload's temporary file";
}

// Silent TLS connections, a request head that trickles in and idle keep-alive connections of
// clients that are not paired are closed after their limits; a paired phone's idle connection
// stays open and is served again.
TEST_F(ServerLimitsTest, ConnectionsOfUnpairedClientsHaveLimitsAndPairedOnesKeepTheirs)
{
    ASSERT_FALSE(start({ "--unpaired-idle-ms", "1500", "--header-timeout-ms", "1500" }).empty());
    struct Case
    {
        char const* mode;
        double at_most; // seconds until the server closes it
    };
    for (auto const& c : { Case{ "silent", 4.0 }, Case{ "slowloris", 4.0 }, Case{ "idle", 4.0 } })
    {
        SCOPED_TRACE(c.mode);
        auto const report = hold(c.mode, 20, 6.0);
        ASSERT_EQ(20u, report["closed"].size()) << report.dump();
        for (auto const& closed : report["closed"])
        {
            ASSERT_FALSE(closed.is_null()) << "still open after 6 s: " << report.dump();
            EXPECT_LT(closed.get<double>(), c.at_most) << report.dump();
        }
        if (std::string_view{ c.mode } == "idle")
        {
            EXPECT_EQ(20u, report["statuses"].size());
            EXPECT_EQ("HTTP/1.1 403 Forbidden", report["statuses"][0]) << report.dump();
        }
    }

    // An idle HTTP/1.1 connection of the paired phone outlives every limit.
    auto const script = fmt::format(
        "import json,socket,ssl,time\n"
        "c=ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT);c.check_hostname=False;c.verify_mode=ssl.CERT_NONE\n"
        "c.load_cert_chain({},{});c.set_alpn_protocols(['http/1.1'])\n"
        "s=c.wrap_socket(socket.create_connection(('127.0.0.1',{})))\n"
        "r=b'GET /info HTTP/1.1\\r\\nHost: pc\\r\\n\\r\\n'\n"
        "def ask():\n"
        "  s.sendall(r);a=b''\n"
        "  while b'\\r\\n\\r\\n' not in a:\n"
        "    p=s.recv(4096)\n"
        "    if not p: return 'closed'\n"
        "    a+=p\n"
        "  return a.split(b'\\r\\n')[0].decode()\n"
        "first=ask();time.sleep(4);print(json.dumps([first,ask()]))\n",
        json::Value(certs_->ec.cert).dump(), json::Value(certs_->ec.key).dump(), port_);
    std::ofstream{ dir_ / "phone.py" } << script;
    auto const idle_phone = run_capture("python3 " + shell_quote((dir_ / "phone.py").string()));
    auto const answers = json::parse(idle_phone.output);
    ASSERT_TRUE(answers) << idle_phone.output;
    EXPECT_EQ("HTTP/1.1 200 OK", (*answers)[0]);
    EXPECT_EQ("HTTP/1.1 200 OK", (*answers)[1]) << "the paired phone's idle connection was closed";
}

// At most so many connections of clients that are not paired are held: each new one closes the
// oldest, and the phone still gets through.
TEST_F(ServerLimitsTest, UnpairedConnectionsAreCappedAndThePhoneGetsThrough)
{
    ASSERT_FALSE(start({ "--max-unpaired", "30" }).empty());
    auto const report = hold("silent", 80, 1.5);
    ASSERT_EQ(80u, report["closed"].size()) << report.dump();
    auto open = 0;
    for (auto i = 0u; i < 80u; ++i)
    {
        auto const& closed = report["closed"][i];
        open += closed.is_null() ? 1 : 0;
        if (i >= 50u)
        {
            EXPECT_TRUE(closed.is_null()) << "the newest connections are the ones kept: " << i;
        }
    }
    EXPECT_LE(open, 30) << report.dump();
    EXPECT_GE(open, 25) << report.dump();
    EXPECT_EQ("200", phone_info().first);
}

// The open-file limit is raised to the hard limit at the start. With the hard limit itself low,
// the process runs out of descriptors: connections of clients that are not paired make room for
// the phone, and "accept failed" is logged once per interval, not ten times a second.
TEST_F(ServerLimitsTest, OpenFileLimitIsRaisedAndRunningOutOfItIsSurvived)
{
    {
        ASSERT_FALSE(start({}, { "prlimit", "--nofile=256:4096" }).empty());
        auto limits = std::ifstream{ fmt::format("/proc/{}/limits", server_->pid()) };
        auto line = std::string{};
        while (std::getline(limits, line) && !line.starts_with("Max open files"))
        {
        }
        auto fields = std::istringstream{ line.substr(std::string_view{ "Max open files" }.size()) };
        auto soft = std::string{};
        auto hard = std::string{};
        fields >> soft >> hard;
        EXPECT_EQ("4096", soft) << line;
        EXPECT_EQ("4096", hard) << line;
        server_->signal(SIGTERM);
        EXPECT_EQ(0, server_->wait(10s));
    }

    if (SANITIZED)
    {
        // The sanitizers' runtime needs descriptors of its own to check a pointer (it probes
        // memory through a pipe): with none left it reports a false error and ends the process.
        GTEST_SKIP() << "a process out of descriptors is not run under the sanitizers";
    }
    ASSERT_FALSE(start({}, { "prlimit", "--nofile=64:64" }).empty());
    auto holding = std::thread{ [&] { (void)hold("tcp", 120, 3.0); } };
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ("200", phone_info().first) << "the phone got no descriptor";
    holding.join();
    auto const failures = log_count("accept failed");
    EXPECT_GE(failures, 1u) << server_->log();
    EXPECT_LE(failures, 2u) << server_->log();
}

} // namespace
} // namespace tessaron
