#include "update/update_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "logging.h"

#include "update/update_test_support.h"
#include "update/update_text.h"

#include <sys/stat.h>

namespace tessaron::desktop
{
namespace
{

using namespace tessaron::desktop::testing;
using tessaron::testing::EnvGuard;
using Json = nlohmann::json;

// Made once: the CAs, the two minisign keys and the packages.
struct Peers
{
    // Holds everything below; its name carries the process id, so parallel runs do not share it.
    std::filesystem::path dir;
    // Its certificate becomes SSL_CERT_FILE in SetUp, so the UpdateServer it signs for is
    // accepted.
    TestCa ca;
    // Signs nothing the server uses; making it SSL_CERT_FILE makes the server's certificate
    // untrusted.
    TestCa stranger;
    // Its built_in_form is both the config's public key and the helper's test key, so packages it
    // signs pass every signature check.
    MinisignKey release;
    // Signs packages for the cases where the key id must not match.
    MinisignKey other;
    std::filesystem::path deb;        // version 0.2.0
    std::filesystem::path zip;        // the deb and a text file
    std::filesystem::path empty_zip;  // only a text file
    std::filesystem::path two_zip;    // two debs
    std::filesystem::path beta;       // version 0.1.4-beta.1
    std::filesystem::path evil;       // version 0.2.0 too, but not the signed one
    std::filesystem::path fake_zip;   // a "tessaron.deb" that is no Debian package
};

class UpdateCheckTest : public tessaron::testing::TempDirTest
{
protected:
    static void SetUpTestSuite()
    {
        // Runs once for the whole suite, so every test shares these keys, packages and archives.
        auto dir = std::filesystem::temp_directory_path() / ("tessaron-update-peers-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        auto peers = Peers{ .dir = dir,
                            .ca = TestCa::make(dir, "trusted"),
                            .stranger = TestCa::make(dir, "stranger"),
                            .release = MinisignKey::make(dir, "release"),
                            .other = MinisignKey::make(dir, "other"),
                            .deb = make_debian_package(dir, "0.2.0"),
                            .zip = dir / "tessaron_0.2.0.zip",
                            .empty_zip = dir / "notes.zip",
                            .two_zip = dir / "two.zip",
                            .beta = make_debian_package(dir / "beta", "0.1.4-beta.1"),
                            .evil = make_debian_package(dir / "evil", "0.2.0", "planted"),
                            .fake_zip = dir / "fake.zip" };
        // The file begins like an ar archive but is no Debian package, so the ZIP handling cannot
        // go by the member's name alone.
        std::filesystem::create_directories(dir / "fake");
        write_text(dir / "fake" / "tessaron.deb", "!<arch>\nnot-debian-binary, but a script\n");
        make_zip(peers.fake_zip, { dir / "fake" / "tessaron.deb" });
        write_text(dir / "notes.txt", "release notes\n");
        make_zip(peers.zip, { peers.deb, dir / "notes.txt" });
        make_zip(peers.empty_zip, { dir / "notes.txt" });
        // 0.2.1 exists only inside two_zip, next to the 0.2.0 deb.
        auto const second = make_debian_package(dir / "second", "0.2.1");
        make_zip(peers.two_zip, { peers.deb, second });
        peers_ = std::make_unique<Peers>(std::move(peers));
    }
    static void TearDownTestSuite()
    {
        // The error_code overload keeps a failed removal from throwing during suite teardown.
        auto ec = std::error_code{};
        std::filesystem::remove_all(peers_->dir, ec);
        peers_.reset();
    }

    void SetUp() override
    {
        TempDirTest::SetUp();
        std::filesystem::create_directories(dir_ / "tmp");
        std::filesystem::create_directories(dir_ / "record");
        // pkexec's stand-in records what it was given and runs it (the tests' build of the helper);
        // the helper's installer stand-in records its arguments and the package it was handed.
        write_pkexec("");
        write_text(dir_ / "bin" / "apt-get", "#!/bin/sh\n"
                                             "for last; do :; done\n"
                                             "cp \"$last\" " + quoted(dir_ / "record" / "installed.deb") + "\n"
                                             "stat -c '%a %U' \"${last%/*}\" > " + quoted(dir_ / "record" / "staging") + "\n"
                                             "printf '%s\\n' \"$@\" > " + quoted(dir_ / "record" / "apt-get.args") + "\n");
        // owner_all is mode 0700, which makes the script executable.
        std::filesystem::permissions(dir_ / "bin" / "apt-get", std::filesystem::perms::owner_all);
        write_text(dir_ / "bin" / "program", "#!/bin/sh\n"
                                             "printf '%s\\n' \"$@\" > " + quoted(dir_ / "record" / "restart.tmp") + "\n"
                                             "mv " + quoted(dir_ / "record" / "restart.tmp") + " " +
                                             quoted(dir_ / "record" / "restart.args") + "\n");
        std::filesystem::permissions(dir_ / "bin" / "program", std::filesystem::perms::owner_all);
        std::filesystem::create_directories(dir_ / "data");
        env_.push_back(std::make_unique<EnvGuard>("SSL_CERT_FILE", peers_->ca.ca_cert.string()));
        env_.push_back(std::make_unique<EnvGuard>("TMPDIR", (dir_ / "tmp").string()));
        env_.push_back(std::make_unique<EnvGuard>("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH")));
        env_.push_back(std::make_unique<EnvGuard>("TESSARON_UPDATE_ENDPOINT", std::nullopt));
        env_.push_back(std::make_unique<EnvGuard>("TESSARON_TEST_UPDATE_KEY", peers_->release.built_in_form()));
        env_.push_back(std::make_unique<EnvGuard>("TESSARON_TEST_UPDATE_STAGING", (dir_ / "root-staging").string()));
        env_.push_back(std::make_unique<EnvGuard>("TESSARON_TEST_UPDATE_INSTALLER", (dir_ / "bin" / "apt-get").string()));
        // Made after the environment guards and reset before them in TearDown; requests are logged
        // to requests.log for request_paths and server_->requests().
        server_ = std::make_unique<UpdateServer>(peers_->ca, dir_ / "www", dir_ / "requests.log");
    }
    void TearDown() override
    {
        server_.reset();
        env_.clear();
        TempDirTest::TearDown();
    }

    [[nodiscard]] UpdateConfig config() const
    {
        // The current version 0.1.3 is what every newer or older case is measured against.
        // installer_kind "deb" fills {{bundle_type}} and the first platform key tried. No version
        // is skipped, so a test sets skipped_version itself.
        return UpdateConfig{ .endpoint = server_->url("/manifest.json"),
                             .public_key = peers_->release.built_in_form(),
                             .current_version = "0.1.3",
                             .installer_kind = "deb",
                             .manifest_max_bytes = UPDATE_MANIFEST_MAX_BYTES,
                             .package_max_bytes = UPDATE_PACKAGE_MAX_BYTES,
                             .connect_limit = std::chrono::milliseconds{ 30'000 },
                             .first_byte_limit = std::chrono::milliseconds{ 60'000 },
                             .manifest_limit = std::chrono::milliseconds{ 120'000 },
                             .package_limit = std::chrono::milliseconds{ 1'800'000 },
                             .skipped_version = std::nullopt };
    }

    // pkexec's stand-in: records its arguments, runs `before` (a shell line; $2 is the package),
    // then what it was asked to run.
    void write_pkexec(std::string const& before) const
    {
        // `before` runs after the arguments are recorded and before exec. Within it, $1 is the
        // helper, $2 the package and $3 its signature.
        write_text(dir_ / "bin" / "pkexec", "#!/bin/sh\n"
                                            "printf '%s\\n' \"$@\" > " + quoted(dir_ / "record" / "pkexec.args") + "\n" +
                                                before + "\n"
                                            "exec \"$@\"\n");
        std::filesystem::permissions(dir_ / "bin" / "pkexec", std::filesystem::perms::owner_all);
    }

    [[nodiscard]] UpdateHandOver hand_over()
    {
        // end_process only counts, so the test process keeps running and ended_ tells how often
        // the program would have ended. The arguments hold a space and an unexpanded "$HOME",
        // which must reach the restarted program verbatim.
        auto out = UpdateHandOver{};
        out.pkexec = dir_ / "bin" / "pkexec";
        out.helper = TESSARON_INSTALL_UPDATE_CHECK;
        out.failure_record = dir_ / "data" / std::string{ UPDATE_FAILURE_FILE };
        out.executable = dir_ / "bin" / "program";
        out.arguments = { "--autostart", "two words", "$HOME" };
        out.end_process = [this] { ++ended_; };
        return out;
    }

    void serve(std::string const& name, std::string const& content) const
    {
        write_text(server_->root() / name, content);
    }

    void serve_manifest(Json const& manifest, std::string const& name = "manifest.json") const
    {
        serve(name, manifest.dump());
    }

    // A manifest whose one package is `url` with the signature.
    [[nodiscard]] static Json manifest(std::string const& version, std::string const& url, std::string const& signature)
    {
        return Json{ { "version", version }, { "notes", "notes" }, { "pub_date", "2026-12-01T10:00:00Z" },
                     { "url", url }, { "signature", signature } };
    }

    [[nodiscard]] std::vector<std::string> request_paths() const
    {
        auto out = std::vector<std::string>{};
        for (auto const& request : server_->requests())
        {
            // Paths come back in the order the server logged the requests.
            out.push_back(request["path"]);
        }
        return out;
    }

    [[nodiscard]] bool temp_folder_empty() const
    {
        // TMPDIR points here, so an empty folder means the check removed its download folder.
        return std::filesystem::is_empty(dir_ / "tmp");
    }

    static std::unique_ptr<Peers> peers_;
    std::vector<std::unique_ptr<EnvGuard>> env_;
    std::unique_ptr<UpdateServer> server_;
    std::atomic<int> ended_ = 0;
};

// Set by SetUpTestSuite and cleared by TearDownTestSuite; every test reads it in between.
std::unique_ptr<Peers> UpdateCheckTest::peers_;

// The minisign signature file of `file` made with `key`, as its text.
std::string read_text_of_signature(MinisignKey const& key, std::filesystem::path const& file)
{
    auto const decoded = base64_decode(key.sign(file, false));
    return std::string{ reinterpret_cast<char const*>(decoded->data()), decoded->size() };
}

TEST_F(UpdateCheckTest, NoNewerVersionDownloadsNothing)
{
    struct Case
    {
        char const* name;
        std::string endpoint_path;
        std::optional<std::string> version; // the manifest's, none for the 204 answer
    };
    // 204 carries no manifest. Build metadata does not count, and a pre-release of 0.1.3 ranks
    // below 0.1.3, so neither is newer.
    auto const cases = std::vector<Case>{
        { "204", "/status/204", std::nullopt },
        { "equal", "/manifest.json", "0.1.3" },
        { "equal but for build metadata", "/manifest.json", "0.1.3+build.7" },
        { "lower", "/manifest.json", "0.1.2" },
        { "pre-release of the running version", "/manifest.json", "0.1.3-rc.1" },
        { "lower major", "/manifest.json", "0.0.99" },
    };
    // Served so that a wrong download would succeed and show up in the request log.
    serve("tessaron.deb", read_text(peers_->deb));
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.version)
        {
            serve_manifest(manifest(*c.version, server_->url("/tessaron.deb"), peers_->release.sign(peers_->deb, false)));
        }
        auto settings = config();
        settings.endpoint = server_->url(c.endpoint_path);
        auto const log = log::Capture{};

        auto const outcome = check_and_install_update(settings, hand_over());

        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(UpdateCheckOutcome::Kind::UpToDate, outcome->kind);
        // No case may log the download message, so no case goes past the comparison.
        EXPECT_TRUE(log.with_message("update available, downloading").empty());
    }
    for (auto const& request : server_->requests())
    {
        EXPECT_NE("/tessaron.deb", request["path"]);
        EXPECT_EQ("application/json", request["accept"]);
    }
    // One request per case, the manifest, and each sent with Accept: application/json.
    EXPECT_EQ(cases.size(), server_->requests().size());
    EXPECT_EQ(0, ended_);
}

TEST_F(UpdateCheckTest, FillsThePlaceholdersOfTheEndpoint)
{
    auto settings = config();
    // Double braces and their percent-encoded form are both filled: target linux, arch x86_64,
    // bundle type deb and the current version.
    settings.endpoint = server_->url("/{{target}}/{{arch}}/%7B%7Bbundle_type%7D%7D/manifest.json?v={{current_version}}");
    // The served version equals the current one, so the known case ends UpToDate without using the
    // empty signature.
    serve("linux/x86_64/deb/manifest.json", manifest("0.1.3", server_->url("/x.deb"), "").dump());

    auto const known = check_and_install_update(settings, hand_over());
    // Without an installer kind the bundle type becomes "unknown", a path nothing is served at.
    settings.installer_kind = std::nullopt;
    auto const unknown = check_and_install_update(settings, hand_over());

    ASSERT_TRUE(known) << known.error();
    ASSERT_FALSE(unknown); // nothing is served for the unknown kind
    EXPECT_EQ((std::vector<std::string>{ "/linux/x86_64/deb/manifest.json?v=0.1.3",
                                         "/linux/x86_64/unknown/manifest.json?v=0.1.3" }),
              request_paths());
    EXPECT_EQ("the update server answered 404 for " + server_->url("/linux/x86_64/unknown/manifest.json?v=0.1.3"),
              unknown.error());
}

TEST_F(UpdateCheckTest, GoodPackageIsHandedToTheInstaller)
{
    serve("tessaron.deb", read_text(peers_->deb));
    serve("tessaron.zip", read_text(peers_->zip));
    serve("beta.deb", read_text(peers_->beta));
    auto const deb_url = server_->url("/tessaron.deb");
    auto const prehashed = peers_->release.sign(peers_->deb, false);
    auto const platform_manifest = [&](std::string const& key, std::string const& url, std::string const& signature) {
        auto m = Json{ { "version", "0.2.0" }, { "platforms", Json::object() } };
        // A decoy for another platform; /wrong.deb must never be requested.
        m["platforms"]["linux-aarch64-deb"] = { { "url", server_->url("/wrong.deb") }, { "signature", "x" } };
        m["platforms"][key] = { { "url", url }, { "signature", signature } };
        return m;
    };

    struct Case
    {
        char const* name;
        Json manifest;
        std::string version_installed;
    };
    auto const cases = std::vector<Case>{
        { "prehashed signature", manifest("0.2.0", deb_url, prehashed), "0.2.0" },
        { "legacy signature", manifest("0.2.0", deb_url, peers_->release.sign(peers_->deb, true)), "0.2.0" },
        { "inside a ZIP archive",
          manifest("0.2.0", server_->url("/tessaron.zip"), peers_->release.sign(peers_->zip, false)), "0.2.0" },
        { "platform key with the installer kind", platform_manifest("linux-x86_64-deb", deb_url, prehashed), "0.2.0" },
        { "platform key without the installer kind", platform_manifest("linux-x86_64", deb_url, prehashed), "0.2.0" },
        { "pre-release of a later version",
          manifest("0.1.4-beta.1", server_->url("/beta.deb"), peers_->release.sign(peers_->beta, false)), "0.1.4-beta.1" },
        { "signature with line breaks", manifest("0.2.0", deb_url, prehashed.substr(0, 60) + "\n" + prehashed.substr(60) + "\n"),
          "0.2.0" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Cleared per case so each case's records come only from its own run.
        std::filesystem::remove_all(dir_ / "record");
        std::filesystem::create_directories(dir_ / "record");
        serve_manifest(c.manifest);
        auto const ended_before = ended_.load();
        auto const log = log::Capture{};

        auto const outcome = check_and_install_update(config(), hand_over());

        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(UpdateCheckOutcome::Kind::Installed, outcome->kind);
        EXPECT_EQ(c.version_installed, outcome->version);
        EXPECT_EQ(ended_before + 1, ended_);
        auto const available = log.with_message("update available, downloading");
        ASSERT_EQ(1u, available.size());
        EXPECT_EQ("0.1.3", log::field_value(available[0], "current"));
        EXPECT_EQ(c.version_installed, log::field_value(available[0], "new"));
        EXPECT_EQ(1u, log.with_message("update downloaded, handing over to the installer").size());

        // The detached installer: pkexec with the helper, the downloaded file, its signature and the
        // version; the helper's installer gets its own copy, in the helper's private folder; then
        // the program with its arguments.
        ASSERT_TRUE(wait_for_file(dir_ / "record" / "restart.args"));
        auto const pkexec_args = read_text(dir_ / "record" / "pkexec.args");
        auto const folder = (dir_ / "tmp").string() + "/tessaron-update-";
        // Expected arguments: the helper, the download in a tessaron-update-XXXXXX folder under
        // TMPDIR, the .minisig beside it and the version with its dots escaped for the regex.
        EXPECT_TRUE(std::regex_match(pkexec_args, std::regex{ std::string{ TESSARON_INSTALL_UPDATE_CHECK } + "\n" + folder +
                                                               "\\w{6}/download\n" + folder + "\\w{6}/download\\.minisig\n" +
                                                               std::regex_replace(c.version_installed, std::regex{ "\\." }, "\\.") +
                                                               "\n" }))
            << pkexec_args;
        auto const expected = c.version_installed == "0.2.0" ? peers_->deb : peers_->beta;
        EXPECT_EQ(read_text(expected), read_text(dir_ / "record" / "installed.deb"));
        auto const installer_args = read_text(dir_ / "record" / "apt-get.args");
        // The installer receives the helper's copy under root-staging, not the file in the user's
        // folder.
        EXPECT_TRUE(std::regex_match(installer_args, std::regex{ (dir_ / "root-staging").string() +
                                                                 "/update-\\w{6}/tessaron\\.deb\n" }))
            << installer_args;
        // Mode 700 and owned by the user running the test; stat's "%a %U" prints it as "700 name".
        EXPECT_EQ("700 " + run_command("id -un"), read_text(dir_ / "record" / "staging"));
        EXPECT_EQ("--autostart\ntwo words\n$HOME\n", read_text(dir_ / "record" / "restart.args"));
        EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / std::string{ UPDATE_FAILURE_FILE }));
        EXPECT_TRUE(std::filesystem::is_empty(dir_ / "root-staging")); // the helper removed its copy
        EXPECT_TRUE(temp_folder_empty()); // the installer removed the package's folder
    }
    for (auto const& request : server_->requests())
    {
        auto const path = request["path"].get<std::string>();
        // The manifest is requested as JSON and the package as application/octet-stream; the decoy
        // platform's URL is never fetched.
        EXPECT_EQ(path == "/manifest.json" ? "application/json" : "application/octet-stream", request["accept"]) << path;
        EXPECT_NE("/wrong.deb", path);
    }
}

TEST_F(UpdateCheckTest, PrivateFolderOfThePackage)
{
    // pkexec's stand-in looks at the folder of the package ($2) before the helper runs.
    write_pkexec("stat -c '%a %U' \"${2%/*}\" > " + quoted(dir_ / "record" / "folder"));
    serve("tessaron.deb", read_text(peers_->deb));
    serve_manifest(manifest("0.2.0", server_->url("/tessaron.deb"), peers_->release.sign(peers_->deb, false)));

    auto const outcome = check_and_install_update(config(), hand_over());

    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_TRUE(wait_for_file(dir_ / "record" / "restart.args"));
    EXPECT_EQ("700 " + run_command("id -un"), read_text(dir_ / "record" / "folder"));
}

// What the user's other processes can do between the check and the installation: replace the
// package in the user's folder. The helper installs only its own, verified copy, and only the
// package it was asked for: a validly signed package of another release or name is refused by its
// own check of the control fields.
TEST_F(UpdateCheckTest, PackageSwappedAfterTheHandOverIsNotInstalled)
{
    struct Case
    {
        char const* name;
        std::string swap; // run by pkexec's stand-in before the helper; $2 is the package, $3 its signature
        char const* reason;
    };
    // Overwrites the package and writes a valid release-key signature for it to $3, so only the
    // helper's check of the package's control fields can refuse it.
    auto const signed_swap = [](std::filesystem::path const& package)
    {
        return "cp " + quoted(package) + " \"$2\" && printf '%s' " +
               shell_quote(read_text_of_signature(peers_->release, package)) + " > \"$3\"";
    };
    auto const other_name = make_debian_package(dir_ / "other-name", "0.2.0", "", "tessaron-evil");
    auto const longer_version = make_debian_package(dir_ / "longer", "0.2.0.1");
    auto const cases = std::vector<Case>{
        { "a signed package of another version", signed_swap(peers_->beta),
          "update package: it holds version 0.1.4-beta.1, but the update is version 0.2.0" },
        { "a signed package of a version that begins with the update's", signed_swap(longer_version),
          "update package: it holds version 0.2.0.1, but the update is version 0.2.0" },
        { "a signed package of another name", signed_swap(other_name),
          "update package: it is the package `tessaron-evil`, not tessaron" },
        { "another package", "cp " + quoted(peers_->evil) + " \"$2\"",
          "signature: the package's signature does not verify" },
        { "a link to another package", "rm \"$2\" && ln -s " + quoted(peers_->evil) + " \"$2\"",
          "Too many levels of symbolic links" },
        { "another package with its own signature",
          "cp " + quoted(peers_->beta) + " \"$2\" && printf '%s' " +
              shell_quote(read_text_of_signature(peers_->other, peers_->beta)) + " > \"$3\"",
          "signature: made with key " },
    };
    serve("tessaron.deb", read_text(peers_->deb));
    serve_manifest(manifest("0.2.0", server_->url("/tessaron.deb"), peers_->release.sign(peers_->deb, false)));
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir_ / "record");
        std::filesystem::create_directories(dir_ / "record");
        write_pkexec(c.swap);

        auto const outcome = check_and_install_update(config(), hand_over());

        // The check itself succeeds, since the handing over worked and the refusal comes later,
        // from the helper.
        ASSERT_TRUE(outcome) << outcome.error(); // handed over; the refusal is the helper's
        ASSERT_TRUE(wait_for_file(dir_ / "record" / "restart.args"));
        EXPECT_FALSE(std::filesystem::exists(dir_ / "record" / "installed.deb"));
        auto const record = read_text(dir_ / "data" / std::string{ UPDATE_FAILURE_FILE });
        // The record starts with the refused version, then "1", then the helper's message.
        EXPECT_TRUE(record.starts_with("0.2.0\n1\ninstall-update: ")) << record;
        EXPECT_NE(std::string::npos, record.find(c.reason)) << record;
        EXPECT_TRUE(temp_folder_empty());
        EXPECT_TRUE(std::filesystem::is_empty(dir_ / "root-staging"));
    }
}

// A refused password, a missing pkexec or a failed installation: the program starts again, the
// failure is logged once with its reason, and the periodic check does not offer that version again.
TEST_F(UpdateCheckTest, DeclinedInstallIsRememberedAndLoggedOnce)
{
    struct Case
    {
        char const* name;
        std::string pkexec; // the stand-in's script; empty: no pkexec at its path
        char const* reason;
    };
    // Exit 126 with pkexec's own message stands for a dismissed password; an empty script means
    // the handed-over pkexec path does not exist; the third runs the helper against the failing
    // apt-get below.
    auto const cases = std::vector<Case>{
        { "password refused", "#!/bin/sh\necho 'Error executing command as another user: Not authorized' >&2\nexit 126\n",
          "the administrator's authentication was dismissed: Error executing command as another user: Not authorized" },
        { "no pkexec", "", "not authorised, or the installer could not be started: " },
        { "the installation fails", "#!/bin/sh\nexec \"$@\"\n", "the installation failed (exit code 1): E: broken dependencies\ninstall-update: " },
    };
    serve("tessaron.deb", read_text(peers_->deb));
    serve_manifest(manifest("0.2.0", server_->url("/tessaron.deb"), peers_->release.sign(peers_->deb, false)));
    // Replaces the recording apt-get for every case here, so an installation that gets that far
    // fails with exit 100.
    write_text(dir_ / "bin" / "apt-get", "#!/bin/sh\necho 'E: broken dependencies' >&2\nexit 100\n");
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir_ / "record");
        std::filesystem::create_directories(dir_ / "record");
        // Removing the skip file lets each case start with nothing remembered;
        // std::filesystem::remove just returns false if the file is missing.
        std::filesystem::remove(dir_ / "data" / std::string{ UPDATE_SKIP_FILE });
        auto handing = hand_over();
        if (c.pkexec.empty())
        {
            handing.pkexec = dir_ / "bin" / "no-pkexec";
        }
        else
        {
            write_text(dir_ / "bin" / "pkexec", c.pkexec);
        }
        EXPECT_EQ(std::nullopt, remember_failed_install(dir_ / "data"));
        // Links planted at the record's names are replaced, never written through.
        write_text(dir_ / "victim", "keep");
        // Links at the record's file name and its .tmp sibling must be replaced, never followed;
        // the victim's "keep" is checked afterwards.
        for (auto const* name : { "update_failure.txt", "update_failure.txt.tmp" })
        {
            std::filesystem::create_symlink(dir_ / "victim", dir_ / "data" / name);
        }

        ASSERT_TRUE(check_and_install_update(config(), handing));
        ASSERT_TRUE(wait_for_file(dir_ / "record" / "restart.args")); // the program runs again
        // Capturing only after the check counts just the warnings of remember_failed_install.
        auto const log = log::Capture{};
        // The first call consumes the record and warns; the second still returns the version, from
        // the remembered state, without warning again.
        EXPECT_EQ("0.2.0", remember_failed_install(dir_ / "data"));
        EXPECT_EQ("0.2.0", remember_failed_install(dir_ / "data"));

        auto const warned = log.with_message("update was not installed");
        ASSERT_EQ(1u, warned.size());
        EXPECT_EQ(log::Level::Warn, warned[0].level);
        EXPECT_EQ("0.2.0", log::field_value(warned[0], "version"));
        EXPECT_TRUE(log::field_value(warned[0], "error").value_or("").starts_with(c.reason))
            << log::field_value(warned[0], "error").value_or("");
        if (c.pkexec.empty())
        {
            // With no pkexec, the error must name the missing path.
            EXPECT_NE(std::string::npos, log::field_value(warned[0], "error")->find("no-pkexec is not installed"));
        }
        EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / std::string{ UPDATE_FAILURE_FILE }));
        EXPECT_EQ("keep", read_text(dir_ / "victim"));
        EXPECT_FALSE(std::filesystem::exists(dir_ / "record" / "installed.deb"));
        EXPECT_TRUE(temp_folder_empty());
    }

    // The periodic check skips that version without downloading it; the manual check offers it.
    auto const before = server_->requests().size();
    auto periodic = config();
    // remember_failed_install gives the version to skip; the periodic check fetches the manifest
    // and stops there.
    periodic.skipped_version = remember_failed_install(dir_ / "data");
    auto const skipped = check_and_install_update(periodic, hand_over());
    ASSERT_TRUE(skipped) << skipped.error();
    EXPECT_EQ(UpdateCheckOutcome::Kind::UpToDate, skipped->kind);
    auto const paths = request_paths();
    EXPECT_EQ((std::vector<std::string>{ "/manifest.json" }),
              std::vector<std::string>(paths.begin() + static_cast<std::ptrdiff_t>(before), paths.end()));
    std::filesystem::remove_all(dir_ / "record");
    std::filesystem::create_directories(dir_ / "record");
    // The recording pkexec comes back; the manual check installs even the remembered version.
    write_pkexec("");
    auto const manual = check_and_install_update(config(), hand_over());
    ASSERT_TRUE(manual) << manual.error();
    EXPECT_EQ(UpdateCheckOutcome::Kind::Installed, manual->kind);
    ASSERT_TRUE(wait_for_file(dir_ / "record" / "restart.args"));
}

// Connect, first byte and whole transfer are each bounded: a server that never answers, or sends
// one byte at a time, ends the check within its limits.
// The updater's state files may hold anything a local program planted there: a link, a pipe that
// no one writes, a huge file. Each is passed over at once, with a WARN, and nothing is written
// through a link.
TEST_F(UpdateCheckTest, StateFilesThatAreNotSmallRegularFilesAreIgnored)
{
    struct Case
    {
        char const* name;
        std::string_view file;
        char const* kind; // "link", "pipe" or "huge"
        char const* error;
    };
    // The skip file may hold up to 4096 bytes and the failure record up to 8192.
    auto const cases = std::vector<Case>{
        { "skip file a link", UPDATE_SKIP_FILE, "link", "not a regular file: a link" },
        { "skip file a pipe", UPDATE_SKIP_FILE, "pipe", "not a regular file: a pipe" },
        { "skip file of 600 MiB", UPDATE_SKIP_FILE, "huge", "larger than 4096 bytes" },
        { "record a link", UPDATE_FAILURE_FILE, "link", "not a regular file: a link" },
        { "record a pipe", UPDATE_FAILURE_FILE, "pipe", "not a regular file: a pipe" },
        { "record of 600 MiB", UPDATE_FAILURE_FILE, "huge", "larger than 8192 bytes" },
    };
    auto const data = dir_ / "data";
    write_text(dir_ / "victim", R"({"version":"0.2.0"})");
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const path = data / c.file;
        if (std::string_view{ c.kind } == "link")
        {
            std::filesystem::create_symlink(dir_ / "victim", path);
        }
        else if (std::string_view{ c.kind } == "pipe")
        {
            // No one writes to the pipe, so a blocking open or read would hang; the 2-second bound
            // below catches that.
            ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
        }
        else
        {
            std::ofstream{ path }.close();
            // 600u << 20 is 629,145,600 bytes; resize_file makes a large sparse file without
            // writing it.
            std::filesystem::resize_file(path, 600u << 20);
        }
        auto const log = log::Capture{};
        auto const started = std::chrono::steady_clock::now();
        EXPECT_EQ(std::nullopt, remember_failed_install(data));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds{ 2 });
        auto const warned = log.with_message("update state file ignored");
        ASSERT_EQ(1u, warned.size());
        EXPECT_EQ(log::Level::Warn, warned[0].level);
        EXPECT_EQ(path.string(), log::field_value(warned[0], "path"));
        EXPECT_EQ(c.error, log::field_value(warned[0], "error"));
        // Removes only the planted entry, a link in the link cases, so the next case starts clean
        // and the victim stays.
        std::filesystem::remove(path);
    }
    EXPECT_EQ(R"({"version":"0.2.0"})", read_text(dir_ / "victim"));

    // A record taken while a link lies at the skip file's name replaces the link.
    std::filesystem::create_symlink(dir_ / "victim", data / std::string{ UPDATE_SKIP_FILE });
    write_text(data / std::string{ UPDATE_FAILURE_FILE }, "0.3.0\n126\n");
    EXPECT_EQ("0.3.0", remember_failed_install(data));
    EXPECT_FALSE(std::filesystem::is_symlink(data / std::string{ UPDATE_SKIP_FILE }));
    EXPECT_EQ("0.3.0", remember_failed_install(data));
    EXPECT_EQ(R"({"version":"0.2.0"})", read_text(dir_ / "victim"));
}

TEST_F(UpdateCheckTest, SlowServerEndsTheCheckWithinItsTimeLimits)
{
    serve("tessaron.deb", read_text(peers_->deb));
    struct Case
    {
        char const* name;
        std::string endpoint;
        Json manifest;
        char const* error_part;
    };
    auto const cases = std::vector<Case>{
        { "endpoint never answers", server_->url("/silent/manifest.json"), Json{}, "no answer within 500 ms" },
        { "manifest trickles", server_->url("/trickle/manifest.json"), Json{}, "Operation timed out after " },
        { "package never answers", "",
          manifest("0.2.0", server_->url("/silent/tessaron.deb"), peers_->release.sign(peers_->deb, false)),
          "no answer within 500 ms" },
        { "package trickles", "",
          manifest("0.2.0", server_->url("/trickle/tessaron.deb"), peers_->release.sign(peers_->deb, false)),
          "Operation timed out after " },
        { "nothing listens", "https://127.0.0.1:1/manifest.json", Json{}, "download from https://127.0.0.1:1/" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Cases with no manifest of their own fail at the endpoint, so the default manifest here
        // with its empty signature is never used.
        serve_manifest(c.manifest.is_null() ? manifest("0.2.0", server_->url("/tessaron.deb"), "") : c.manifest);
        auto settings = config();
        if (!c.endpoint.empty())
        {
            settings.endpoint = c.endpoint;
        }
        // With limits of 500 and 1500 ms, every case must fail well within the 10 seconds checked
        // below.
        settings.connect_limit = std::chrono::milliseconds{ 500 };
        settings.first_byte_limit = std::chrono::milliseconds{ 500 };
        settings.manifest_limit = std::chrono::milliseconds{ 1500 };
        settings.package_limit = std::chrono::milliseconds{ 1500 };
        auto const started = std::chrono::steady_clock::now();

        auto const outcome = check_and_install_update(settings, hand_over());

        ASSERT_FALSE(outcome);
        EXPECT_NE(std::string::npos, outcome.error().find(c.error_part)) << outcome.error();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds{ 10 });
        EXPECT_TRUE(temp_folder_empty());
    }
    EXPECT_EQ(0, ended_);
}

TEST_F(UpdateCheckTest, BadInputEndsTheCheckAndChangesNothing)
{
    serve("tessaron.deb", read_text(peers_->deb));
    serve("tessaron.zip", read_text(peers_->zip));
    serve("notes.zip", read_text(peers_->empty_zip));
    serve("two.zip", read_text(peers_->two_zip));
    serve("not-a-package.bin", "MZ this is no Debian package");
    auto const deb_url = server_->url("/tessaron.deb");
    auto const good_signature = peers_->release.sign(peers_->deb, false);
    auto const other_signature = peers_->other.sign(peers_->deb, false);
    auto const zip_signature = [&](std::filesystem::path const& zip) { return peers_->release.sign(zip, false); };
    write_text(dir_ / "junk.bin", "MZ this is no Debian package");
    serve("fake.zip", read_text(peers_->fake_zip));
    auto const other_name = make_debian_package(dir_ / "other-name", "0.2.0", "", "tessaron-evil");
    serve("other-name.deb", read_text(other_name));
    auto const longer_version = make_debian_package(dir_ / "longer", "9.9.90");
    serve("longer.deb", read_text(longer_version));

    struct Case
    {
        char const* name;
        std::string manifest;           // served as /manifest.json
        std::string endpoint;           // empty: /manifest.json on the server
        char const* error_part;
        // True for cases that fail only after the whole package arrived: signature, ZIP and
        // control-field checks.
        bool downloaded = false;        // the package arrived whole: the "update downloaded" INFO
        std::optional<std::string> ca = std::nullopt; // another SSL_CERT_FILE
        std::uint64_t package_limit = UPDATE_PACKAGE_MAX_BYTES;

        // The trailing parameters default, so most cases give only four values.
        Case(char const* name_in, std::string manifest_in, std::string endpoint_in, char const* error_part_in,
             bool downloaded_in = false, std::optional<std::string> ca_in = std::nullopt,
             std::uint64_t package_limit_in = UPDATE_PACKAGE_MAX_BYTES)
            : name{ name_in }, manifest{ std::move(manifest_in) }, endpoint{ std::move(endpoint_in) },
              error_part{ error_part_in }, downloaded{ downloaded_in }, ca{ std::move(ca_in) },
              package_limit{ package_limit_in }
        {
        }
    };
    auto const good = manifest("0.2.0", deb_url, good_signature).dump();
    auto const cases = std::vector<Case>{
        { "manifest not JSON", "<html>not json</html>", "", "invalid update manifest: " },
        { "manifest empty", "", "", "invalid update manifest: " },
        { "version not semver", manifest("0.2", deb_url, good_signature).dump(), "",
          "invalid update manifest: version `0.2` is not a semantic version" },
        { "invalid pub_date",
          Json{
              { "version", "0.2.0" }, { "pub_date", "yesterday" }, { "url", deb_url }, { "signature", good_signature } }
              .dump(),
          "", "invalid update manifest: pub_date `yesterday` is not an RFC 3339 date-time" },
        { "no platform key for this system",
          Json{ { "version", "0.2.0" },
                { "platforms", { { "windows-x86_64", { { "url", deb_url }, { "signature", good_signature } } } } } }
              .dump(),
          "", "no package for this platform (tried linux-x86_64-deb, linux-x86_64)" },
        { "plain-HTTP endpoint", good, "http://127.0.0.1:" + std::to_string(server_->port()) + "/manifest.json",
          "the update endpoint is not an HTTPS URL: http://127.0.0.1:" },
        { "redirect to HTTP", good,
          server_->url("/redirect?to=http://127.0.0.1:" + std::to_string(server_->port()) + "/manifest.json"),
          "a redirect to a URL that is not HTTPS was refused" },
        { "endpoint status 500", good, server_->url("/status/500"), "the update server answered 500 for " },
        { "endpoint missing", good, server_->url("/missing.json"), "the update server answered 404 for " },
        { "server certificate not trusted", good, "", "SSL certificate problem", false,
          peers_->stranger.ca_cert.string() },
        { "package URL not HTTPS", manifest("0.2.0", "http://127.0.0.1:1/tessaron.deb", good_signature).dump(), "",
          "the package URL is not an HTTPS URL: http://127.0.0.1:1/tessaron.deb" },
        { "package redirect to HTTP",
          manifest("0.2.0", server_->url("/redirect?to=http://127.0.0.1:1/tessaron.deb"), good_signature).dump(), "",
          "a redirect to a URL that is not HTTPS was refused" },
        { "package missing", manifest("0.2.0", server_->url("/gone.deb"), good_signature).dump(), "",
          "the update server answered 404 for " },
        { "package truncated", manifest("0.2.0", server_->url("/truncate/tessaron.deb"), good_signature).dump(), "",
          "transfer closed with " },
        { "package oversized", good, "", "larger than 100 bytes", false, std::nullopt, 100 },
        { "package oversized without a length",
          manifest("0.2.0", server_->url("/chunked/tessaron.deb"), good_signature).dump(), "", "larger than 100 bytes",
          false, std::nullopt, 100 },
        { "package signed by another key", manifest("0.2.0", deb_url, other_signature).dump(), "",
          "signature: made with key ", true },
        { "signature of another file", manifest("0.2.0", deb_url, peers_->release.sign(peers_->zip, false)).dump(), "",
          "signature: the package's signature does not verify", true },
        { "signature not base64", manifest("0.2.0", deb_url, "%%%").dump(), "", "signature: not valid base64", true },
        { "signature not a signature file", manifest("0.2.0", deb_url, "aGVsbG8=").dump(), "",
          "signature: not a minisign signature file", true },
        { "ZIP without a package",
          manifest("0.2.0", server_->url("/notes.zip"), zip_signature(peers_->empty_zip)).dump(), "",
          "the ZIP archive holds no Debian package", true },
        { "ZIP with two packages", manifest("0.2.0", server_->url("/two.zip"), zip_signature(peers_->two_zip)).dump(),
          "", "the ZIP archive holds more than one Debian package", true },
        { "ZIP whose package is no Debian package",
          manifest("0.2.0", server_->url("/fake.zip"), zip_signature(peers_->fake_zip)).dump(), "",
          "update package: tessaron.deb in the ZIP archive is not a Debian package", true },
        { "package of another version than the manifest's", manifest("9.9.9", deb_url, good_signature).dump(), "",
          "update package: it holds version 0.2.0, but the update is version 9.9.9", true },
        { "package of another name",
          manifest("0.2.0", server_->url("/other-name.deb"), peers_->release.sign(other_name, false)).dump(), "",
          "update package: it is the package `tessaron-evil`, not tessaron", true },
        { "package whose version begins with the manifest's",
          manifest("9.9.9", server_->url("/longer.deb"), peers_->release.sign(longer_version, false)).dump(), "",
          "update package: it holds version 9.9.90, but the update is version 9.9.9", true },
        { "manifest whose version begins with the package's", manifest("0.2.0-1", deb_url, good_signature).dump(), "",
          "update package: it holds version 0.2.0, but the update is version 0.2.0-1", true },
        { "neither a package nor a ZIP archive",
          manifest("0.2.0", server_->url("/not-a-package.bin"), zip_signature(dir_ / "junk.bin")).dump(), "",
          "update package: neither a Debian package nor a ZIP archive", true },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        serve("manifest.json", c.manifest);
        auto settings = config();
        if (!c.endpoint.empty())
        {
            settings.endpoint = c.endpoint;
        }
        // A limit of 100 bytes trips both with a declared length and in the chunked case, where
        // the size is known only while receiving.
        settings.package_max_bytes = c.package_limit;
        // Overrides the fixture's CA only for this case; the fixture's value returns when the
        // guard ends.
        auto const ca = EnvGuard{ "SSL_CERT_FILE", c.ca.value_or(peers_->ca.ca_cert.string()) };
        auto const log = log::Capture{};

        auto const outcome = check_and_install_update(settings, hand_over());

        ASSERT_FALSE(outcome);
        EXPECT_NE(std::string::npos, outcome.error().find(c.error_part)) << outcome.error();
        EXPECT_EQ(c.downloaded ? 1u : 0u, log.with_message("update downloaded, handing over to the installer").size());
        EXPECT_TRUE(temp_folder_empty());
    }
    EXPECT_EQ(0, ended_);
    // No case may reach pkexec.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "record" / "pkexec.args"));
}

// What a hostile server sends comes back cut: a failure text that fits a message box, with the
// reason still in it, and log lines of a readable length.
TEST_F(UpdateCheckTest, HugeTextsOfTheServerComeBackShortened)
{
    serve("tessaron.deb", read_text(peers_->deb));
    auto const deb_url = server_->url("/tessaron.deb");
    auto const signature = peers_->release.sign(peers_->deb, false);
    auto const huge = std::string(900'000, 'a');
    struct Case
    {
        char const* name;
        std::string manifest;
        char const* error_part;
        bool cut = true; // false: the reader quotes nothing of it
    };
    // A case is cut when its error holds the cut mark. "bare word" fails in the JSON parser, which
    // quotes nothing, so its error has no mark.
    auto const cases = std::vector<Case>{
        { "version that is no semantic version", manifest("0.2.0 " + huge, deb_url, signature).dump(),
          "unexpected character ' ' after the patch version number" },
        { "semantic version of 900,000 characters", manifest("0.2.0-" + huge, deb_url, signature).dump(),
          "update package: it holds version 0.2.0, but the update is version 0.2.0-aaaa" },
        { "publication date",
          Json{ { "version", "0.2.0" }, { "pub_date", huge }, { "url", deb_url }, { "signature", signature } }.dump(),
          "is not an RFC 3339 date-time" },
        { "package URL", manifest("0.2.0", "http://" + huge, signature).dump(),
          "the package URL is not an HTTPS URL: http://aaaa" },
        // (Long, but within what the test server reads of a request line.)
        { "package URL that is not found",
          manifest("0.2.0", deb_url + "/" + std::string(20'000, 'a'), signature).dump(),
          "the update server answered 404 for " },
        { "platform key", Json{ { "version", "0.2.0" }, { "platforms", { { huge, { { "url", 1 } } } } } }.dump(),
          "invalid update manifest: platforms.aaaa" },
        { "platforms of the wrong type", Json{ { "version", "0.2.0" }, { "platforms", huge } }.dump(),
          "invalid update manifest: invalid type: string \"aaaa" },
        { "bare word", "{\"version\": " + huge + "}", "invalid update manifest: syntax error", false },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        serve("manifest.json", c.manifest);
        auto const log = log::Capture{};

        auto const outcome = check_and_install_update(config(), hand_over());

        ASSERT_FALSE(outcome);
        EXPECT_NE(std::string::npos, outcome.error().find(c.error_part)) << outcome.error();
        EXPECT_EQ(c.cut, outcome.error().find("\u2026") != std::string::npos) << outcome.error();
        // The bound is in bytes: three times the character limit, for the error and for every
        // formatted log line.
        EXPECT_LT(outcome.error().size(), 3 * UPDATE_MESSAGE_MAX_CHARS);
        for (auto const& event : log.events())
        {
            EXPECT_LT(log::format_line(event).size(), 3 * UPDATE_MESSAGE_MAX_CHARS) << event.message;
        }
    }
    EXPECT_EQ(0, ended_);
}

TEST_F(UpdateCheckTest, EndpointFromTheEnvironment)
{
    // Version 0.1.3 equals the current version, so a check that reaches elsewhere.json succeeds as
    // up to date; built-in.json is never served and answers 404.
    serve_manifest(manifest("0.1.3", server_->url("/x.deb"), ""), "elsewhere.json");
    auto settings = config();
    settings.endpoint = server_->url("/built-in.json");

    struct Case
    {
        char const* name;
        std::optional<std::string> value;
        char const* error;         // empty: the check succeeds
        char const* request_path;  // empty: no request is made
    };
    // An empty value and a value that is not valid UTF-8 count as unset. A malformed URL, a bad
    // port or plain HTTP is refused before any request, with an error naming the variable.
    auto const cases = std::vector<Case>{
        { "replaces the built-in endpoint", server_->url("/elsewhere.json"), "", "/elsewhere.json" },
        { "empty is unset", std::string{}, "the update server answered 404 for ", "/built-in.json" },
        { "unset", std::nullopt, "the update server answered 404 for ", "/built-in.json" },
        { "not a URL", std::string{ "not a url" }, "TESSARON_UPDATE_ENDPOINT: Bad scheme", "" },
        { "bad port", std::string{ "https://127.0.0.1:99999/x" },
          "TESSARON_UPDATE_ENDPOINT: Port number was not a decimal number between 0 and 65535", "" },
        { "plain HTTP", "http://127.0.0.1:" + std::to_string(server_->port()) + "/elsewhere.json",
          "TESSARON_UPDATE_ENDPOINT is not an HTTPS URL: http://", "" },
        { "not valid UTF-8 is unset", std::string{ "https://\xff\xfe/x" }, "the update server answered 404 for ",
          "/built-in.json" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const before = server_->requests().size();
        // Overrides the fixture's unset guard for this case only.
        auto const env = EnvGuard{ "TESSARON_UPDATE_ENDPOINT", c.value };

        auto const outcome = check_and_install_update(settings, hand_over());

        if (std::string_view{ c.error }.empty())
        {
            EXPECT_TRUE(outcome) << outcome.error();
        }
        else
        {
            ASSERT_FALSE(outcome);
            EXPECT_TRUE(outcome.error().starts_with(c.error)) << outcome.error();
        }
        auto const requests = server_->requests();
        if (std::string_view{ c.request_path }.empty())
        {
            EXPECT_EQ(before, requests.size());
        }
        else
        {
            ASSERT_EQ(before + 1, requests.size());
            EXPECT_EQ(c.request_path, requests.back()["path"]);
        }
    }
}

TEST_F(UpdateCheckTest, InstallerKindFromTheDpkgDatabase)
{
    write_text(dir_ / "usr" / "bin" / "tessaron", "");
    write_text(dir_ / "info" / "tessaron.list", "/.\n/usr\n" + (dir_ / "usr" / "bin" / "tessaron").string() + "\n");
    write_text(dir_ / "build" / "tessaron", "");

    EXPECT_EQ("deb", detect_installer_kind(dir_ / "usr" / "bin" / "tessaron", dir_ / "info"));
    // The path through "bin/../bin" still matches, so it is resolved before the lookup.
    EXPECT_EQ("deb", detect_installer_kind(dir_ / "usr" / "bin" / ".." / "bin" / "tessaron", dir_ / "info"));
    EXPECT_EQ(std::nullopt, detect_installer_kind(dir_ / "build" / "tessaron", dir_ / "info"));
    // Without the info folder, no kind is found.
    EXPECT_EQ(std::nullopt, detect_installer_kind(dir_ / "usr" / "bin" / "tessaron", dir_ / "no-dpkg"));
}

TEST_F(UpdateCheckTest, BuiltInSettingsAreUsable)
{
    auto const settings = built_in_update_config("0.1.3");

    EXPECT_TRUE(settings.endpoint.starts_with("https://")) << settings.endpoint;
    EXPECT_EQ(152u, settings.public_key.size());
    EXPECT_EQ(std::nullopt, settings.installer_kind); // the test program is not an installed package
    // The built-in key parses: a check against an unreachable endpoint fails on the network, not on the key.
    auto with_endpoint = settings;
    with_endpoint.endpoint = "https://127.0.0.1:1/manifest.json";
    auto const outcome = check_and_install_update(with_endpoint, hand_over());
    ASSERT_FALSE(outcome);
    // Failing on the download shows the built-in key parsed, since a bad key would fail earlier.
    EXPECT_TRUE(outcome.error().starts_with("download from https://127.0.0.1:1/manifest.json failed: ")) << outcome.error();
}

} // namespace
} // namespace tessaron::desktop
