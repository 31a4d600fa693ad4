// The test server program driven from outside the way a phone drives it: curl with client
// certificates made by openssl, over HTTP/1.1 and HTTP/2, against a process of its own per case.

#include "json.h"
#include "server_test_support.h"
#include "test_server_process.h"
#include "test_support.h"

#include <array>
#include <chrono>
#include <csignal>
#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tessaron
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::announcement;
using testing::b3sum_base64url;
using testing::capture_fixture;
using testing::parse_json;
using testing::random_bytes;
using testing::read_text;
using testing::run_capture;
using testing::shell_quote;
using testing::TestCertificates;
using testing::write_text;

// One row of the protocol table. The option is passed to curl, and the version is compared with
// what curl reports, so a request that silently went over the other protocol is caught.
struct Protocol
{
    // Label shown by SCOPED_TRACE so that a failure names the protocol row it came from.
    char const* name;
    char const* option;  // curl's switch
    char const* version; // as curl's %{http_version} writes it
};

// Every test loops over both rows and runs the same scenario once per protocol. The version string
// also names the per-protocol folder under dir_ ("1.1" or "2"), so the two rows never share a
// server folder or scratch files.
constexpr auto PROTOCOLS = std::array{
    Protocol{ "HTTP/1.1", "--http1.1", "1.1" },
    Protocol{ "HTTP/2", "--http2", "2" },
};

// Expected error bodies are compared byte for byte with what the server sends, so any change in
// wording, key order or spacing fails the tests. This one goes with 403 for a certificate that is
// not paired.
constexpr std::string_view NOT_PAIRED =
    R"({"error":"not_paired","message":"Dieses Gerät ist mit diesem PC nicht verbunden."})";
// Sent with 403 both for a token that never existed and for a token that was already used for
// pairing.
constexpr std::string_view BAD_TOKEN =
    R"({"error":"bad_token","message":"Pairing-Code unbekannt, abgelaufen oder bereits verwendet."})";
// Sent with 404 for an id the server does not hold, and also for an id that belongs to another
// paired device.
constexpr std::string_view UNKNOWN_UPLOAD = R"({"error":"unknown_upload","message":"Unbekannte Upload-Session."})";
// Sent with 409 while another request is still writing the same upload. The offset mismatch answer
// is also a 409, so only the body tells the two apart.
constexpr std::string_view BUSY =
    R"({"error":"busy","message":"Für diese Upload-Session läuft bereits eine Übertragung."})";
// Sent with 400 for a missing, negative, non-numeric or over-64-bit Upload-Offset header.
constexpr std::string_view BAD_OFFSET_HEADER =
    R"({"error":"bad_request","message":"Header Upload-Offset fehlt oder ist ungültig"})";

// Serializes in the compact form that the server's answers are compared against. If dump_compact
// yields no value, the result is an empty string, so the failure shows up later in the test that
// uses it.
std::string compact(json::Value const& value)
{
    return json::dump_compact(value).value_or("");
}

// Everything one curl run left behind: the status and version from curl's -w output, plus the
// contents of the header, body and stderr files it wrote.
struct Answer
{
    int status = 0;    // 0 when no answer arrived
    int curl_exit = 0; // curl's own exit status
    // Empty when curl's -w output had no blank, which is the same case in which status stays 0.
    std::string version;
    // Raw bytes from curl's -o file. Empty when the answer had no body.
    std::string body;
    // Raw header lines from curl's -D file, status line included, each usually ending in CR LF.
    std::string headers;
    std::string error; // curl's complaint, if any

    // The first value of a header, name matched without regard to case.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const
    {
        // Scans the header text line by line. A line is a candidate only if its first colon sits
        // exactly at the length of the name. For example, with name "content-type" (12
        // characters), the line "Content-Type: application/json\r" has its colon at index 12, the
        // names match regardless of case, and the value is trimmed to "application/json".
        auto lines = std::string_view{ headers };
        while (!lines.empty())
        {
            auto const end = lines.find('\n');
            auto line = lines.substr(0, end);
            // A last line without '\n' is taken whole, and the loop ends after it. This also
            // covers header text that does not end in a newline.
            lines = end == std::string_view::npos ? std::string_view{} : lines.substr(end + 1);
            auto const colon = line.find(':');
            // Status lines such as "HTTP/2 204" have no colon and are skipped here.
            if (colon == std::string_view::npos || colon != name.size())
            {
                continue;
            }
            auto same = true;
            for (std::size_t i = 0; i < colon; ++i)
            {
                // The cast to unsigned char keeps std::tolower away from negative char values, for
                // which its behaviour is undefined.
                same = same && std::tolower(static_cast<unsigned char>(line[i])) ==
                                   std::tolower(static_cast<unsigned char>(name[i]));
            }
            if (!same)
            {
                continue;
            }
            // Trailing CR and blanks are trimmed first, then leading blanks. Tabs are left in
            // place.
            auto value = std::string{ line.substr(colon + 1) };
            while (!value.empty() && (value.back() == '\r' || value.back() == ' '))
            {
                value.pop_back();
            }
            while (!value.empty() && value.front() == ' ')
            {
                value.erase(0, 1);
            }
            // The first matching line wins; later headers of the same name are never looked at.
            return value;
        }
        return std::nullopt;
    }
};

// Lets gtest print a whole answer after "<< answer" when a check fails, with the curl exit status
// and its stderr text next to the headers and body.
std::ostream& operator<<(std::ostream& out, Answer const& answer)
{
    return out << "HTTP " << answer.version << " " << answer.status << " (curl " << answer.curl_exit << ": "
               << answer.error << ")\n"
               << answer.headers << answer.body;
}

// One phone: a client certificate and a protocol, speaking to the server through curl.
class Phone
{
public:
    // Keeps a reference to the client certificate, so that Client object must outlive the Phone.
    // The scratch folder is created up front because curl writes its header, body and error files
    // there.
    Phone(TestCertificates::Client const& client, Protocol protocol, fs::path scratch)
        : client_{ client }, protocol_{ protocol }, scratch_{ std::move(scratch) }
    {
        fs::create_directories(scratch_);
    }

    // One request; options are further curl options (body, headers, limits).
    Answer call(std::string_view method, std::string const& url, std::string const& options = "") const
    {
        // The counter gives each request its own file names, so a request whose curl run leaves no
        // file behind cannot pick up an earlier request's files. send() bumps the same counter, so
        // the numbers of upload files and answer files interleave.
        auto const n = std::to_string(++calls_);
        auto const body = scratch_ / ("body-" + n);
        auto const headers = scratch_ / ("headers-" + n);
        auto const error = scratch_ / ("error-" + n);
        // -sS hides progress but keeps curl's error text, which goes to the error file. -k accepts
        // the server's certificate without verification; its identity is checked separately
        // through its fingerprint. -w prints "version code" to stdout, which run_capture returns.
        // The doubled braces become single braces after fmt::format. The options are spliced in
        // unquoted, so callers must quote them, as offset_header does. The parentheses put the
        // stderr redirect around the whole curl command.
        auto const out = run_capture(fmt::format(
            "(curl -sS -k --max-time 60 {} --cert {} --key {} -X {} -D {} -o {} -w '%{{http_version}} %{{http_code}}' "
            "{} {} 2>{})",
            protocol_.option, shell_quote(client_.cert), shell_quote(client_.key), method,
            shell_quote(headers.string()), shell_quote(body.string()), options, shell_quote(url),
            shell_quote(error.string())));
        auto answer = Answer{};
        answer.curl_exit = out.status;
        answer.body = read_text(body);
        answer.headers = read_text(headers);
        answer.error = read_text(error);
        // For example, the output "2 204" gives version "2" and status 204. If the code part does
        // not parse as a positive number, status stays 0.
        if (auto const blank = out.output.find(' '); blank != std::string::npos)
        {
            answer.version = out.output.substr(0, blank);
            answer.status = std::atoi(out.output.c_str() + blank + 1);
        }
        // The version is checked only when an answer with a status arrived, because a status of 0
        // comes with no version worth comparing.
        if (answer.status != 0)
        {
            // A non-fatal check, so a wrong protocol is recorded but the answer still goes back to
            // the caller's own checks.
            EXPECT_EQ(protocol_.version, answer.version) << "the request went over the other protocol";
        }
        return answer;
    }

    // A request whose body is the given bytes.
    Answer send(std::string_view method, std::string const& url, std::string_view bytes,
                std::string const& options = "") const
    {
        auto const file = scratch_ / ("upload-" + std::to_string(++calls_));
        write_text(file, bytes);
        return call(method, url, options + " --data-binary @" + shell_quote(file.string()));
    }

    [[nodiscard]] std::string const& fingerprint() const
    {
        return client_.fingerprint;
    }

private:
    TestCertificates::Client const& client_;
    Protocol protocol_;
    fs::path scratch_;
    // Mutable so that the const call() and send() can still number their files.
    mutable int calls_ = 0;
};

// One test server on 127.0.0.1 over one data folder and one target folder, started again on the
// same folders when asked.
class Server
{
public:
    // Writes config.json into the data folder before any start, so every start, the first and each
    // restart, reads the same target folder and server name. The port the process actually listens
    // on is read from its ready line rather than taken from this config.
    explicit Server(fs::path folder) : folder_{ std::move(folder) }
    {
        fs::create_directories(data());
        fs::create_directories(target());
        auto config = json::Value::object();
        config["target_dir"] = target().string();
        config["server_name"] = "Test PC";
        config["preferred_port"] = 0;
        write_text(data() / "config.json", compact(config));
    }

    // Starts the process and reads its ready line; false (with a failure) when it did not come.
    bool start()
    {
        // Numbers each run's stdout and stderr files (server-1.out, server-2.out, ...), so a
        // restart does not overwrite the log of the run before it.
        ++starts_;
        auto const n = std::to_string(starts_);
        // Replacing process_ releases the previous process object. The tests therefore call stop()
        // before each restart.
        process_ = std::make_unique<testing::TestServerProcess>(
            std::vector<std::string>{ "--data-dir", data().string(), "--bind", "127.0.0.1" },
            folder_ / ("server-" + n + ".out"), folder_ / ("server-" + n + ".err"));
        // The ready line is JSON carrying the port, the certificate fingerprint and the one-time
        // pairing token.
        auto const line = process_->ready_line();
        EXPECT_TRUE(line) << process_->log();
        if (!line)
        {
            return false;
        }
        auto const ready = parse_json(*line);
        // Missing keys fall back to 0 and an empty string, which the final check then turns into
        // false.
        port_ = ready.value("port", 0);
        fingerprint_ = ready.value("fingerprint", std::string{});
        token_ = ready["pairing"].value("token", std::string{});
        // A start counts as good only with a positive port and a non-empty token. The fingerprint
        // is not checked here; the pairing test compares it with the certificate the server
        // actually shows.
        return port_ > 0 && !token_.empty();
    }

    // SIGTERM; the process must end by itself with status 0.
    void stop()
    {
        // Needs an earlier start(), since process_ is dereferenced. It waits up to 15 seconds and
        // expects exit status 0, so a server that hangs or crashes on SIGTERM fails the test.
        process_->signal(SIGTERM);
        EXPECT_EQ(0, process_->wait(15s)) << process_->log();
    }

    [[nodiscard]] std::string url(std::string_view path) const
    {
        return fmt::format("https://127.0.0.1:{}{}", port_, path);
    }
    [[nodiscard]] fs::path data() const
    {
        return folder_ / "data";
    }
    [[nodiscard]] fs::path target() const
    {
        return folder_ / "target";
    }
    // Where the server keeps the bytes received so far for one upload id. The tests compare this
    // file's size with the offset the server reports.
    [[nodiscard]] fs::path temp_file(std::string_view id) const
    {
        return target() / ".tessaron-tmp" / id;
    }
    [[nodiscard]] std::string const& token() const
    {
        return token_;
    }
    [[nodiscard]] std::string const& fingerprint() const
    {
        return fingerprint_;
    }
    [[nodiscard]] int port() const
    {
        return port_;
    }
    // Gives an empty string before the first start, so the log can be printed in any failure
    // message.
    [[nodiscard]] std::string log() const
    {
        return process_ ? process_->log() : std::string{};
    }

private:
    // Holds the data and target folders and each run's log files.
    fs::path folder_;
    std::unique_ptr<testing::TestServerProcess> process_;
    int starts_ = 0;
    int port_ = 0;
    std::string fingerprint_;
    std::string token_;
};

// Builds a pairing request such as {"v":1,"token":"...","device_name":"Pixel 8"}. The version is a
// parameter so a test can send one the server does not support.
std::string pair_body(std::uint64_t version, std::string const& token, std::string const& device_name)
{
    auto body = json::Value::object();
    body["v"] = version;
    body["token"] = token;
    body["device_name"] = device_name;
    return compact(body);
}

// Returns a curl option that is already quoted for the shell. For example, 400000 gives -H
// 'Upload-Offset: 400000'.
std::string offset_header(std::uint64_t offset)
{
    return fmt::format("-H 'Upload-Offset: {}'", offset);
}

// Collects the files under a folder recursively, the temporary upload folder included; directories
// do not count. The iteration order is unspecified, so the tests compare only single-element lists
// or sizes.
std::vector<fs::path> regular_files(fs::path const& folder)
{
    auto files = std::vector<fs::path>{};
    for (auto const& entry : fs::recursive_directory_iterator{ folder })
    {
        if (entry.is_regular_file())
        {
            files.push_back(entry.path());
        }
    }
    return files;
}

// Each test gets its own dir_ from TempDirTest, and under it one folder per protocol row. The
// certificates are shared by all tests.
class EndToEndTest : public testing::TempDirTest
{
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        // curl sends the requests, and openssl reads the server's certificate. b3sum produces the
        // content hashes, and basenc encodes the fingerprint.
        for (auto const* program : { "curl", "openssl", "b3sum", "basenc" })
        {
            if (!testing::have_program(program))
            {
                // Skipping inside SetUp means the test body never runs, so certs_ staying null
                // there is never dereferenced.
                GTEST_SKIP() << program << " is needed (tools/packages.txt)";
            }
        }
        certs_ = &TestCertificates::get();
    }

    // A server of its own for one protocol's row, started, with the phone paired as "Pixel 8".
    std::unique_ptr<Server> paired_server(Protocol const& protocol, Phone const& phone,
                                          std::string const& device_name = "Pixel 8")
    {
        // The server folder is dir_/version, the same folder the phone's scratch folder lives
        // under. The hostile-names test relies on this when it lists that folder. On a failed
        // start it returns nullptr for the caller's ASSERT. A failed pairing is only recorded, and
        // the server is still returned.
        auto server = std::make_unique<Server>(dir_ / protocol.version);
        if (!server->start())
        {
            return nullptr;
        }
        // Pairs with protocol version 1 and the token the server printed, which is then used up.
        auto const paired = phone.send("POST", server->url("/pair"), pair_body(1, server->token(), device_name));
        EXPECT_EQ(200, paired.status) << paired;
        return server;
    }

    Phone phone(Protocol const& protocol, TestCertificates::Client const& client) const
    {
        // The scratch folder is named after the first 8 characters of the certificate fingerprint,
        // so two phones on the same protocol never share answer files.
        return Phone{ client, protocol, dir_ / protocol.version / ("curl-" + client.fingerprint.substr(0, 8)) };
    }

    // Announces and returns the new upload's id ("" on failure).
    static std::string announce_new(Phone const& phone, Server const& server, std::string const& body)
    {
        // Expects 201, a starting offset of 0 and a 32-character id.
        auto const created = phone.send("POST", server.url("/uploads"), body);
        EXPECT_EQ(201, created.status) << created;
        auto const answer = parse_json(created.body);
        // The default of 99 makes a missing offset key fail the check instead of passing as 0.
        EXPECT_EQ(0u, answer.value("offset", std::uint64_t{ 99 })) << created.body;
        auto id = answer.value("upload_id", std::string{});
        // The id is returned even when a check failed. It is empty only when the key is missing,
        // which callers catch with ASSERT_FALSE(id.empty()).
        EXPECT_EQ(32u, id.size()) << created.body;
        return id;
    }

    static std::uint64_t server_offset(Phone const& phone, Server const& server, std::string const& id)
    {
        // Reads the offset the server holds from the upload's status. A missing key reads as 0.
        auto const status = phone.call("GET", server.url("/uploads/" + id));
        EXPECT_EQ(200, status.status) << status;
        return parse_json(status.body).value("offset", std::uint64_t{ 0 });
    }

    // After a broken request: the offset the server holds once its request has let go of the
    // upload, found by sending the next piece from the offset it reports.
    static std::pair<std::uint64_t, Answer> resume(Phone const& phone, Server const& server, std::string const& id,
                                                   std::string const& content, std::uint64_t length)
    {
        // Tries again for up to 10 seconds, 50 ms apart. Each round reads the offset and sends up
        // to length bytes from there. For example, with offset 700000, length 500000 and 3000000
        // bytes of content, it sends bytes 700000 to 1200000; near the end, end is clamped to the
        // content size. After the deadline, the last 409 answer is returned for the caller's
        // checks to fail on.
        auto const deadline = std::chrono::steady_clock::now() + 10s;
        for (;;)
        {
            auto const offset = server_offset(phone, server, id);
            auto const end = std::min<std::uint64_t>(content.size(), offset + length);
            auto answer = phone.send("PATCH", server.url("/uploads/" + id), content.substr(offset, end - offset),
                                     offset_header(offset));
            // The interrupted request may still hold the upload or write its last bytes.
            if (answer.status != 409 || std::chrono::steady_clock::now() > deadline)
            {
                return { offset, answer };
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    // Set in SetUp. Supplies the ec, ec_other and rsa client certificates.
    TestCertificates const* certs_ = nullptr;
};

TEST_F(EndToEndTest, PairingWithThePrintedTokenOpensTheDeviceRoutes)
{
    for (auto const& protocol : PROTOCOLS)
    {
        SCOPED_TRACE(protocol.name);
        // Two phones with different certificates on the same protocol. Only pixel gets paired;
        // other checks that the token cannot be used a second time.
        auto const pixel = phone(protocol, certs_->ec);
        auto const other = phone(protocol, certs_->ec_other);
        // Built directly rather than through paired_server, so the requests before pairing can be
        // checked.
        auto server = Server{ dir_ / protocol.version };
        ASSERT_TRUE(server.start());

        // The certificate the server shows is the one whose fingerprint it printed.
        auto const shown = testing::run_command(
            fmt::format("openssl s_client -tls1_3 -connect 127.0.0.1:{} -cert {} -key {} </dev/null 2>/dev/null | "
                        "openssl x509 -outform DER | openssl dgst -sha256 -binary | basenc --base64url | tr -d '=\\n'",
                        server.port(), shell_quote(certs_->ec.cert), shell_quote(certs_->ec.key)));
        // The pipeline takes the certificate the server presents, hashes its DER form with
        // SHA-256, and encodes it as base64url without padding or newline. The fingerprint printed
        // in the ready line must have exactly this form.
        EXPECT_EQ(server.fingerprint(), shown);

        struct DeviceRoute
        {
            std::string name;
            char const* method;
            char const* path;
            std::string options;
        };
        // The upload id is a well-formed 32-character hex string the server does not hold. The
        // announced hash is 43 characters, which is the length of a 32-byte digest in base64url
        // without padding.
        auto const device_routes = std::vector<DeviceRoute>{
            { "Info", "GET", "/info", "" },
            { "Manifest", "GET", "/manifest", "" },
            { "Announce", "POST", "/uploads",
              "--data-binary " + shell_quote(announcement("a.jpg", 1, std::string(43, 'A'))) },
            { "Status", "GET", "/uploads/0123456789abcdef0123456789abcdef", "" },
            { "Chunk", "PATCH", "/uploads/0123456789abcdef0123456789abcdef", "-H 'Upload-Offset: 0' --data-binary x" },
            { "MethodNotServed", "DELETE", "/info", "" },
        };
        // Every device route answers 403 with the same body before pairing, even DELETE on /info,
        // which answers 405 once paired. An unknown path, by contrast, answers 404, as the next
        // request shows.
        for (auto const& route : device_routes)
        {
            SCOPED_TRACE(route.name);
            auto const refused = pixel.call(route.method, server.url(route.path), route.options);
            EXPECT_EQ(403, refused.status) << refused;
            EXPECT_EQ(NOT_PAIRED, refused.body);
            EXPECT_EQ("application/json", refused.header("content-type"));
        }
        // An unknown path is answered 404 even for a phone that is not paired.
        auto const nowhere = pixel.call("GET", server.url("/nowhere"));
        EXPECT_EQ(404, nowhere.status) << nowhere;
        EXPECT_EQ(R"({"error":"not_found","message":"Unbekannter Endpunkt."})", nowhere.body);

        // A wrong version is refused before the token is looked at, so the token stays valid.
        auto const version = pixel.send("POST", server.url("/pair"), pair_body(2, server.token(), "Pixel 8"));
        EXPECT_EQ(400, version.status) << version;
        EXPECT_EQ(R"({"error":"unsupported_version","message":"Protokollversion 2 wird nicht unterstützt."})",
                  version.body);
        // Appending one character gives a token the server never issued.
        auto const wrong = pixel.send("POST", server.url("/pair"), pair_body(1, server.token() + "x", "Pixel 8"));
        EXPECT_EQ(403, wrong.status) << wrong;
        EXPECT_EQ(BAD_TOKEN, wrong.body);

        // The blanks around the device name are trimmed, as the answer shows.
        auto const paired = pixel.send("POST", server.url("/pair"), pair_body(1, server.token(), "  Pixel 8 "));
        EXPECT_EQ(200, paired.status) << paired;
        EXPECT_EQ(R"({"device_name":"Pixel 8","server_name":"Test PC"})", paired.body);
        EXPECT_EQ("application/json", paired.header("content-type"));

        auto const info = pixel.call("GET", server.url("/info"));
        EXPECT_EQ(200, info.status) << info;
        auto const info_body = parse_json(info.body);
        EXPECT_EQ(1, info_body.value("v", 0));
        EXPECT_EQ("Test PC", info_body.value("server_name", std::string{}));
        // Only checked to be positive, since the real free space depends on the machine.
        EXPECT_GT(info_body.value("free_space_bytes", std::uint64_t{ 0 }), 0u);
        auto const manifest = pixel.call("GET", server.url("/manifest"));
        EXPECT_EQ(200, manifest.status) << manifest;
        // With no stored files, the manifest body is empty and the count header says 0.
        EXPECT_EQ("", manifest.body);
        EXPECT_EQ("0", manifest.header("x-manifest-count"));
        EXPECT_EQ("application/x-ndjson; charset=utf-8", manifest.header("content-type"));
        // The same unknown id that drew 403 before pairing now draws 404.
        auto const status = pixel.call("GET", server.url("/uploads/0123456789abcdef0123456789abcdef"));
        EXPECT_EQ(404, status.status) << status;
        EXPECT_EQ(UNKNOWN_UPLOAD, status.body);
        // The same DELETE that drew 403 before pairing now draws 405.
        auto const method = pixel.call("DELETE", server.url("/info"));
        EXPECT_EQ(405, method.status) << method;

        // The token was used once: another phone cannot pair with it and stays outside; the paired
        // phone asking again keeps its folder.
        auto const second = other.send("POST", server.url("/pair"), pair_body(1, server.token(), "Other"));
        EXPECT_EQ(403, second.status) << second;
        EXPECT_EQ(BAD_TOKEN, second.body);
        // The other phone's failed pairing leaves it unpaired, so it is still refused.
        EXPECT_EQ(403, other.call("GET", server.url("/info")).status);
        // Pairing again with the used token succeeds for the phone that is already paired. The new
        // name "Renamed" is ignored, and the stored name stays "Pixel 8".
        auto const again = pixel.send("POST", server.url("/pair"), pair_body(1, server.token(), "Renamed"));
        EXPECT_EQ(200, again.status) << again;
        EXPECT_EQ(R"({"device_name":"Pixel 8","server_name":"Test PC"})", again.body);

        // Exactly one entry: the failed attempt added nothing, and the repeated pairing did not
        // add a duplicate.
        auto const devices = parse_json(read_text(server.data() / "paired_devices.json"));
        ASSERT_EQ(1u, devices.size()) << devices.dump();
        EXPECT_EQ(certs_->ec.fingerprint, devices[0].value("fingerprint", std::string{}));
        EXPECT_EQ("Pixel 8", devices[0].value("display_name", std::string{}));
        EXPECT_EQ("Pixel 8", devices[0].value("folder_name", std::string{}));

        // The pairing outlives the process; a restart prints a new token.
        auto const old_token = server.token();
        // Stop and start on the same folders, so the pairing must come from paired_devices.json in
        // the data folder.
        server.stop();
        ASSERT_TRUE(server.start());
        EXPECT_NE(old_token, server.token());
        // The old pairing still opens the device routes in the new process.
        EXPECT_EQ(200, pixel.call("GET", server.url("/info")).status);
        server.stop();
    }
}

TEST_F(EndToEndTest, JpegSentInSeveralPiecesIsFiledByItsExifDate)
{
    for (auto const& protocol : PROTOCOLS)
    {
        SCOPED_TRACE(protocol.name);
        auto const pixel = phone(protocol, certs_->ec);
        auto server = paired_server(protocol, pixel);
        ASSERT_TRUE(server);

        // The fixture's EXIF date is 2023-05-12; bytes after its end make it large enough for pieces.
        auto const content = read_text(capture_fixture("original.jpg")) + random_bytes(1'500'000, 11);
        // Written to disk only so that b3sum can hash it.
        auto const source = dir_ / protocol.version / "IMG_0001.jpg";
        write_text(source, content);
        auto const hash = b3sum_base64url(source);
        auto const id = announce_new(pixel, *server, announcement("IMG_0001.jpg", content.size(), hash));
        ASSERT_FALSE(id.empty());
        // The temporary file exists as soon as the upload is announced, before any bytes arrive.
        EXPECT_TRUE(fs::exists(server->temp_file(id)));
        auto const fresh = pixel.call("GET", server->url("/uploads/" + id));
        EXPECT_EQ(200, fresh.status) << fresh;
        EXPECT_EQ(fmt::format(R"({{"offset":0,"size":{}}})", content.size()), fresh.body);

        // Four pieces: 0 to 400000, 400000 to 900000, 900000 to 1200000, and 1200000 to the end.
        // Each piece starts at the offset the server holds after the piece before it.
        auto const cuts = std::vector<std::size_t>{ 0, 400'000, 900'000, 1'200'000, content.size() };
        for (std::size_t i = 0; i + 1 < cuts.size(); ++i)
        {
            SCOPED_TRACE(fmt::format("piece {}", i + 1));
            auto const answer = pixel.send("PATCH", server->url("/uploads/" + id),
                                           content.substr(cuts[i], cuts[i + 1] - cuts[i]), offset_header(cuts[i]));
            // Every piece except the last must answer 204 with Upload-Offset set to its end. For
            // example, piece 1 sends 400000 bytes at offset 0 and expects "400000". The last piece
            // must answer 201.
            if (i + 2 < cuts.size())
            {
                EXPECT_EQ(204, answer.status) << answer;
                EXPECT_EQ(std::to_string(cuts[i + 1]), answer.header("upload-offset")) << answer;
                EXPECT_EQ("", answer.body);
                EXPECT_EQ(cuts[i + 1], server_offset(pixel, *server, id));
            }
            else
            {
                EXPECT_EQ(201, answer.status) << answer;
                EXPECT_EQ(R"({"stored":true})", answer.body);
            }
        }

        // The file goes under the device folder, then the year and the year-month from the
        // fixture's EXIF date.
        auto const stored = server->target() / "Pixel 8" / "2023" / "2023-05" / "IMG_0001.jpg";
        ASSERT_TRUE(fs::exists(stored)) << server->log();
        EXPECT_EQ(hash, b3sum_base64url(stored));
        EXPECT_FALSE(fs::exists(server->temp_file(id)));
        // The stored file is the only regular file under the target, so the temporary folder holds
        // nothing more either.
        EXPECT_EQ(std::vector<fs::path>{ stored }, regular_files(server->target()));
        // A finished upload leaves no session behind in sessions.json.
        EXPECT_EQ(json::Value::array(), parse_json(read_text(server->data() / "sessions.json")));

        auto const manifest = pixel.call("GET", server->url("/manifest"));
        EXPECT_EQ(200, manifest.status) << manifest;
        // One NDJSON line per stored file, ending in a newline.
        EXPECT_EQ(fmt::format(R"({{"name":"IMG_0001.jpg","size":{},"hash":"{}"}})", content.size(), hash) + "\n",
                  manifest.body);
        EXPECT_EQ("1", manifest.header("x-manifest-count"));

        // Announced again: already held, nothing to send, no new session or temporary file.
        auto const again =
            pixel.send("POST", server->url("/uploads"), announcement("IMG_0001.jpg", content.size(), hash, "Urlaub"));
        // Announcing the same name, size and hash again, this time with an album, answers 200
        // duplicate instead of 201.
        EXPECT_EQ(200, again.status) << again;
        EXPECT_EQ(R"({"duplicate":true})", again.body);
        EXPECT_EQ(std::vector<fs::path>{ stored }, regular_files(server->target()));
        EXPECT_EQ(json::Value::array(), parse_json(read_text(server->data() / "sessions.json")));
        server->stop();
    }
}

TEST_F(EndToEndTest, BrokenRequestAndRestartedServerResumeTheSameUpload)
{
    for (auto const& protocol : PROTOCOLS)
    {
        SCOPED_TRACE(protocol.name);
        auto const pixel = phone(protocol, certs_->ec);
        auto server = paired_server(protocol, pixel);
        ASSERT_TRUE(server);
        // Random bytes with seed 23, so the content is the same in every run.
        auto const content = random_bytes(3'000'000, 23);
        auto const source = dir_ / protocol.version / "clip.bin";
        write_text(source, content);
        auto const hash = b3sum_base64url(source);
        // The fourth argument is no album. The given capture time decides the folder,
        // 2022/2022-08.
        auto const id = announce_new(
            pixel, *server, announcement("clip.bin", content.size(), hash, std::nullopt, "2022-08-15T12:00:00Z"));
        ASSERT_FALSE(id.empty());

        // The whole file, sent slowly and cut off by the client's time limit.
        auto const cut = pixel.send("PATCH", server->url("/uploads/" + id), content,
                                    offset_header(0) + " --limit-rate 1M --max-time 1");
        // At 1 MB/s with a 1 second limit, curl stops after roughly a third of the 3000000 bytes,
        // so no final status can arrive. A status of 0, or 100 from a Continue, is accepted.
        EXPECT_LT(cut.status, 200) << "no final answer (at most 100 Continue): " << cut;
        // A non-zero exit status shows that curl gave up rather than finished.
        EXPECT_NE(0, cut.curl_exit) << cut;

        // The next piece is 500000 bytes, sent from the offset the server kept.
        auto const [kept, resumed] = resume(pixel, *server, id, content, 500'000);
        // The server kept bytes from the cut request. The upper bound makes sure the next 500000
        // bytes are not the last ones, which would answer 201 instead of 204. For example, kept
        // 950000 leads to a piece ending at 1450000.
        EXPECT_GT(kept, 0u);
        EXPECT_LT(kept, content.size() - 500'000);
        ASSERT_EQ(204, resumed.status) << resumed;
        // The expected offset is the kept bytes plus the piece just sent.
        auto const offset = kept + 500'000;
        EXPECT_EQ(std::to_string(offset), resumed.header("upload-offset"));
        // The temporary file is exactly as long as the offset, so the server holds no bytes it has
        // not written to that file.
        EXPECT_EQ(offset, fs::file_size(server->temp_file(id)));

        // Stopped between two pieces and started on the same data folder: same id, same offset.
        server->stop();
        // Stopping the server leaves the temporary file as it was.
        EXPECT_EQ(offset, fs::file_size(server->temp_file(id)));
        ASSERT_TRUE(server->start());
        auto const status = pixel.call("GET", server->url("/uploads/" + id));
        EXPECT_EQ(200, status.status) << status;
        // After the restart, the same id answers with the same offset, restored from the data
        // folder.
        EXPECT_EQ(fmt::format(R"({{"offset":{},"size":{}}})", offset, content.size()), status.body);
        auto const announced_again =
            pixel.send("POST", server->url("/uploads"), announcement("clip.bin", content.size(), hash));
        EXPECT_EQ(200, announced_again.status) << announced_again;
        // The same name, size and hash announced again answers 200 with the existing id and offset
        // instead of opening a new upload.
        EXPECT_EQ(fmt::format(R"({{"upload_id":"{}","offset":{}}})", id, offset), announced_again.body);

        auto const done =
            pixel.send("PATCH", server->url("/uploads/" + id), content.substr(offset), offset_header(offset));
        // The rest of the file, from the saved offset, completes the upload.
        EXPECT_EQ(201, done.status) << done;
        auto const stored = server->target() / "Pixel 8" / "2022" / "2022-08" / "clip.bin";
        ASSERT_TRUE(fs::exists(stored)) << server->log();
        EXPECT_EQ(hash, b3sum_base64url(stored));
        EXPECT_FALSE(fs::exists(server->temp_file(id)));
        server->stop();
    }
}

TEST_F(EndToEndTest, RefusedChunksLeaveTheUploadWhereItWas)
{
    for (auto const& protocol : PROTOCOLS)
    {
        SCOPED_TRACE(protocol.name);
        auto const pixel = phone(protocol, certs_->ec);
        auto const other = phone(protocol, certs_->ec_other);
        // The rsa certificate is never paired in this test.
        auto const stranger = phone(protocol, certs_->rsa);
        auto server = paired_server(protocol, pixel);
        ASSERT_TRUE(server);
        // A second paired phone: the token is used, a restart prints a new one.
        server->stop();
        // The restart is what gives the second phone a fresh token, since paired_server used up
        // the first one.
        ASSERT_TRUE(server->start());
        auto const other_paired =
            other.send("POST", server->url("/pair"), pair_body(1, server->token(), "Other Phone"));
        ASSERT_EQ(200, other_paired.status) << other_paired;

        auto const content = random_bytes(1'000'000, 5);
        auto const source = dir_ / protocol.version / "big.bin";
        write_text(source, content);
        auto const hash = b3sum_base64url(source);
        auto const id = announce_new(pixel, *server, announcement("big.bin", content.size(), hash));
        ASSERT_FALSE(id.empty());
        auto const url = server->url("/uploads/" + id);
        // After this piece the server holds 100000 bytes, the state every case below must leave
        // unchanged.
        auto const first = pixel.send("PATCH", url, content.substr(0, 100'000), offset_header(0));
        ASSERT_EQ(204, first.status) << first;

        struct OffsetCase
        {
            std::string name;
            std::string header; // curl option
            int status;
            std::string body;
        };
        // Each case sends 10 bytes. "Ahead" is 10 past the server's 100000. "TooLarge" is 2^64,
        // one past the largest 64-bit value.
        auto const offset_cases = std::vector<OffsetCase>{
            { "Behind", "-H 'Upload-Offset: 0'", 409,
              R"({"error":"offset_mismatch","message":"Server ist bei Offset 100000.","offset":100000})" },
            { "Ahead", "-H 'Upload-Offset: 100010'", 409,
              R"({"error":"offset_mismatch","message":"Server ist bei Offset 100000.","offset":100000})" },
            { "Negative", "-H 'Upload-Offset: -5'", 400, std::string{ BAD_OFFSET_HEADER } },
            { "NotANumber", "-H 'Upload-Offset: 5a'", 400, std::string{ BAD_OFFSET_HEADER } },
            { "TooLarge", "-H 'Upload-Offset: 18446744073709551616'", 400, std::string{ BAD_OFFSET_HEADER } },
            { "Missing", "", 400, std::string{ BAD_OFFSET_HEADER } },
        };
        for (auto const& c : offset_cases)
        {
            SCOPED_TRACE(c.name);
            auto const answer = pixel.send("PATCH", url, content.substr(100'000, 10), c.header);
            EXPECT_EQ(c.status, answer.status) << answer;
            EXPECT_EQ(c.body, answer.body);
            // A refused request writes nothing at all to the temporary file.
            EXPECT_EQ(100'000u, fs::file_size(server->temp_file(id)));
        }

        // One byte more than announced: the whole request is discarded.
        auto const past = pixel.send("PATCH", url, content.substr(100'000) + "x", offset_header(100'000));
        // The piece runs from offset 100000 for 900001 bytes, so it ends at 1000001, one byte past
        // the announced 1000000.
        EXPECT_EQ(400, past.status) << past;
        EXPECT_EQ(R"({"error":"bad_request","message":"Chunk überschreitet die angekündigte Größe von 1000000 Bytes"})",
                  past.body);
        EXPECT_EQ(100'000u, fs::file_size(server->temp_file(id)));
        EXPECT_EQ(100'000u, server_offset(pixel, *server, id));

        // Another device's upload is unknown to this one; a phone that is not paired is refused.
        for (auto const* method : { "GET", "PATCH" })
        {
            SCOPED_TRACE(method);
            // GET carries no body. The PATCH sends one byte at the correct offset, so only who
            // owns the upload decides the answer.
            auto const is_get = std::string_view{ method } == "GET";
            auto const foreign =
                is_get ? other.call(method, url) : other.send(method, url, "x", offset_header(100'000));
            // The other device is paired, so it gets 404 rather than 403. To that device the id
            // simply does not exist.
            EXPECT_EQ(404, foreign.status) << foreign;
            EXPECT_EQ(UNKNOWN_UPLOAD, foreign.body);
            // The unpaired phone is refused before anything about the upload matters. It uses send
            // for GET as well, so that request carries a body.
            auto const outsider = stranger.send(method, url, "x", offset_header(100'000));
            EXPECT_EQ(403, outsider.status) << outsider;
            EXPECT_EQ(NOT_PAIRED, outsider.body);
        }
        // None of the refused requests changed the stored bytes.
        EXPECT_EQ(100'000u, fs::file_size(server->temp_file(id)));

        // A slow writer holds the upload; a second writer meanwhile is turned away.
        auto slow = std::async(std::launch::async,
                               [&]
                               {
                                   // Sends the remaining 900000 bytes at 200 KB/s with a 3 second
                                   // limit, so only about 600 KB can arrive before curl gives up.
                                   return pixel.send("PATCH", url, content.substr(100'000),
                                                     offset_header(100'000) + " --limit-rate 200K --max-time 3");
                               });
        // Waits up to 3 seconds for the offset to move past 100000, which shows the slow request
        // is writing.
        auto const deadline = std::chrono::steady_clock::now() + 3s;
        while (server_offset(pixel, *server, id) == 100'000u && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for(20ms);
        }
        // The competing request uses exactly the offset the server reports, so a 409 here cannot
        // be an offset mismatch. The body check confirms it is the busy answer.
        auto const writing = server_offset(pixel, *server, id);
        EXPECT_GT(writing, 100'000u);
        auto const busy = pixel.send("PATCH", url, content.substr(writing, 10), offset_header(writing));
        EXPECT_EQ(409, busy.status) << busy;
        EXPECT_EQ(BUSY, busy.body);
        // Blocks until the slow curl hits its time limit.
        auto const slow_answer = slow.get();
        EXPECT_NE(0, slow_answer.curl_exit) << slow_answer;

        // Once the slow writer is gone, the upload goes on and ends intact.
        auto const [kept, done] = resume(pixel, *server, id, content, content.size());
        // A length of content.size() makes one piece carry everything that is left. end is clamped
        // to the content size.
        EXPECT_GE(kept, writing);
        EXPECT_EQ(201, done.status) << done;
        auto const stored = server->target() / "Pixel 8";
        // Only the device folder is searched, so this counts the one stored file.
        auto const files = regular_files(stored);
        ASSERT_EQ(1u, files.size());
        EXPECT_EQ("big.bin", files[0].filename());
        EXPECT_EQ(hash, b3sum_base64url(files[0]));
        // Each device sees only its own manifest, so the other phone still has none.
        auto const other_manifest = other.call("GET", server->url("/manifest"));
        EXPECT_EQ("", other_manifest.body);
        EXPECT_EQ("0", other_manifest.header("x-manifest-count"));
        server->stop();
    }
}

TEST_F(EndToEndTest, BytesThatDoNotMatchTheHashAreDiscardedWithTheirSession)
{
    for (auto const& protocol : PROTOCOLS)
    {
        SCOPED_TRACE(protocol.name);
        auto const pixel = phone(protocol, certs_->ec);
        auto server = paired_server(protocol, pixel);
        ASSERT_TRUE(server);
        // The content uses seed 3, but the hash is taken from seed 4 bytes, so the announced hash
        // cannot match.
        auto const content = random_bytes(600'000, 3);
        auto const source = dir_ / protocol.version / "photo.jpg";
        write_text(source, random_bytes(600'000, 4));
        auto const other_hash = b3sum_base64url(source);
        auto const id = announce_new(pixel, *server, announcement("photo.jpg", content.size(), other_hash));
        ASSERT_FALSE(id.empty());
        auto const url = server->url("/uploads/" + id);
        // The first half is accepted, because the hash can only be checked once the last byte has
        // arrived.
        EXPECT_EQ(204, pixel.send("PATCH", url, content.substr(0, 300'000), offset_header(0)).status);
        // A running upload is recorded in sessions.json under its id.
        EXPECT_NE(std::string::npos, read_text(server->data() / "sessions.json").find(id));

        auto const mismatch = pixel.send("PATCH", url, content.substr(300'000), offset_header(300'000));
        // On a mismatch the temporary file and the session are removed, nothing is stored, and the
        // id becomes unknown.
        EXPECT_EQ(422, mismatch.status) << mismatch;
        EXPECT_EQ(
            R"({"error":"hash_mismatch","message":"Die empfangenen Daten stimmen nicht mit dem angekündigten Hash überein."})",
            mismatch.body);
        EXPECT_FALSE(fs::exists(server->temp_file(id)));
        EXPECT_EQ(json::Value::array(), parse_json(read_text(server->data() / "sessions.json")));
        EXPECT_TRUE(regular_files(server->target()).empty());
        auto const gone = pixel.call("GET", url);
        EXPECT_EQ(404, gone.status) << gone;
        EXPECT_EQ(UNKNOWN_UPLOAD, gone.body);
        EXPECT_NE(std::string::npos, server->log().find("hash mismatch, discarding upload id=" + id)) << server->log();

        // The same file announced again starts anew.
        auto const fresh = announce_new(pixel, *server, announcement("photo.jpg", content.size(), other_hash));
        // Announcing again opens a session with a new id.
        EXPECT_NE(id, fresh);
        server->stop();
    }
}

TEST_F(EndToEndTest, HostileNamesAndAlbumsEndUpInsideTheDeviceFolder)
{
    // One upload with a given name and optional album, and the path the stored file must have
    // below the device folder.
    struct Case
    {
        std::string name;
        std::string file;
        std::optional<std::string> album;
        std::string expected; // relative to the device folder
    };
    // 100 characters, of which 64 survive in the folder name.
    auto const long_album = std::string(100, 'b');
    // All cases are dated 2024-01-15, hence the 2024/2024-01 part. Only the last path segment
    // survives, and ".." becomes "unnamed". Control characters are dropped, and each forbidden
    // character becomes one underscore. Device names gain a leading underscore, and trailing dots
    // and blanks are removed. Names are cut to 200 bytes, so 199 x plus a two-byte é loses the
    // whole é. Albums drop climbing segments and NULs, and white space collapses to single blanks.
    // The ControlCharacters literal is split so that \x7f is not read together with the following
    // c.
    auto const cases = std::vector<Case>{
        { "ParentSegments", "../../../evil.jpg", std::nullopt, "2024/2024-01/evil.jpg" },
        { "Backslashes", "..\\..\\win.jpg", std::nullopt, "2024/2024-01/win.jpg" },
        { "AbsolutePath", "/etc/passwd", std::nullopt, "2024/2024-01/passwd" },
        { "DotDot", "..", std::nullopt, "2024/2024-01/unnamed" },
        { "ControlCharacters",
          "a\x01-b\x1f\x7f"
          "c\u0085\n.jpg",
          std::nullopt, "2024/2024-01/a-bc.jpg" },
        { "ForbiddenCharacters", "what?*:<>|\".jpg", std::nullopt, "2024/2024-01/what_______.jpg" },
        { "DeviceName", "NUL.tar.gz", std::nullopt, "2024/2024-01/_NUL.tar.gz" },
        { "DeviceNameAlone", "com1", std::nullopt, "2024/2024-01/_com1" },
        { "TrailingDotsAndBlanks", "trailing. . .", std::nullopt, "2024/2024-01/trailing" },
        { "VeryLongName", std::string(300, 'a') + ".jpg", std::nullopt, "2024/2024-01/" + std::string(200, 'a') },
        { "LongNameCutAtACharacter", std::string(199, 'x') + "é.jpg", std::nullopt,
          "2024/2024-01/" + std::string(199, 'x') },
        { "AlbumClimbsOut", "a.jpg", "../../outside", "outside/2024/2024-01/a.jpg" },
        { "AlbumAbsolute", "b.jpg", "/tmp", "tmp/2024/2024-01/b.jpg" },
        { "AlbumDotDot", "c.jpg", "..", "2024/2024-01/c.jpg" },
        { "AlbumDeviceName", "d.jpg", "CON", "_CON/2024/2024-01/d.jpg" },
        { "AlbumWhiteSpace", "e.jpg", "\tUrlaub \n 2024 ", "Urlaub 2024/2024/2024-01/e.jpg" },
        { "AlbumNul", "f.jpg", std::string{ "a\0b", 3 }, "ab/2024/2024-01/f.jpg" },
        { "VeryLongAlbum", "g.jpg", long_album, std::string(64, 'b') + "/2024/2024-01/g.jpg" },
    };
    for (auto const& protocol : PROTOCOLS)
    {
        SCOPED_TRACE(protocol.name);
        auto const pixel = phone(protocol, certs_->ec);
        // The device's own name climbs and names a device: its folder is one safe name.
        auto server = std::make_unique<Server>(dir_ / protocol.version);
        // Started without paired_server so the device name can be chosen directly.
        ASSERT_TRUE(server->start());
        // The climbing segments are dropped, the bell character is removed, and CON gains an
        // underscore, so the device folder becomes "_CON".
        auto const paired = pixel.send("POST", server->url("/pair"), pair_body(1, server->token(), "..\\../CON\x07"));
        ASSERT_EQ(200, paired.status) << paired;
        EXPECT_EQ(R"({"device_name":"_CON","server_name":"Test PC"})", paired.body);
        auto const device = server->target() / "_CON";

        for (auto const& c : cases)
        {
            SCOPED_TRACE(c.name);
            // Each case has different content, so the check below proves which case wrote which
            // file.
            auto const content = "content of " + c.name;
            // The same source file is overwritten for each case and is used only for hashing.
            auto const source = dir_ / protocol.version / "source";
            write_text(source, content);
            auto const id = announce_new(
                pixel, *server,
                announcement(c.file, content.size(), b3sum_base64url(source), c.album, "2024-01-15T12:00:00Z"));
            ASSERT_FALSE(id.empty());
            auto const stored = pixel.send("PATCH", server->url("/uploads/" + id), content, offset_header(0));
            ASSERT_EQ(201, stored.status) << stored;
            EXPECT_EQ(content, read_text(device / c.expected)) << server->log();
        }

        // Every file lies inside the device folder, and nothing appeared beside the target folder.
        auto const files = regular_files(server->target());
        // One file per case: no two names collided, and no temporary file was left behind.
        EXPECT_EQ(cases.size(), files.size());
        // weakly_canonical resolves ".." and links. The trailing "/" stops a sibling folder such
        // as "_CON2" from matching the prefix.
        auto const root = fs::weakly_canonical(device).string() + "/";
        for (auto const& file : files)
        {
            EXPECT_TRUE(fs::weakly_canonical(file).string().starts_with(root)) << file;
        }
        // Lists the per-protocol folder, the parent of the target folder. A file that had climbed
        // out of the target would show up here as an unexpected name.
        auto beside = std::vector<std::string>{};
        for (auto const& entry : fs::directory_iterator{ dir_ / protocol.version })
        {
            beside.push_back(entry.path().filename().string());
        }
        for (auto const& name : beside)
        {
            EXPECT_TRUE(name == "data" || name == "target" || name == "source" || name.starts_with("curl-") ||
                        name.starts_with("server-"))
                << name;
        }
        auto const manifest = pixel.call("GET", server->url("/manifest"));
        // Every stored file, whatever its sanitized path, is counted in the manifest.
        EXPECT_EQ(std::to_string(cases.size()), manifest.header("x-manifest-count"));
        server->stop();
    }
}

} // namespace
} // namespace tessaron
