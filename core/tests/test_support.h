#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "files.h"

namespace tessaron::testing
{

// `size` bytes of a generator seeded with `seed`: the same bytes for the same seed.
inline std::string random_bytes(std::size_t size, unsigned seed)
{
    auto random = std::mt19937{ seed };
    auto bytes = std::string(size, '\0');
    for (auto& b : bytes)
    {
        b = static_cast<char>(random() & 0xFF);
    }
    return bytes;
}

// A fresh folder per test, removed afterwards.
class TempDirTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto const* info = ::testing::UnitTest::GetInstance()->current_test_info();
        auto base = std::filesystem::temp_directory_path() /
                    (std::string{ "tessaron-" } + info->test_suite_name() + "-" + info->name() + "-XXXXXX");
        auto text = base.string();
        ASSERT_NE(nullptr, ::mkdtemp(text.data()));
        dir_ = text;
    }
    void TearDown() override
    {
        auto ec = std::error_code{};
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(dir_, ec);
    }

    std::filesystem::path dir_;
};

// Sets an environment variable for the lifetime of the guard, restoring the old value after.
class EnvGuard
{
public:
    EnvGuard(char const* name, std::optional<std::string> value) : name_{ name }
    {
        if (auto const* old = std::getenv(name))
        {
            old_ = old;
        }
        if (value)
        {
            ::setenv(name, value->c_str(), 1);
        }
        else
        {
            ::unsetenv(name);
        }
    }
    ~EnvGuard()
    {
        if (old_)
        {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        }
        else
        {
            ::unsetenv(name_.c_str());
        }
    }
    EnvGuard(EnvGuard const&) = delete;
    EnvGuard& operator=(EnvGuard const&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// The file's bytes ("" when it cannot be read).
std::string read_text(std::filesystem::path const& path);

// Writes the bytes to the file, creating its folder first.
void write_text(std::filesystem::path const& path, std::string_view text);

// The text in single quotes for a POSIX shell, with single quotes inside it escaped.
std::string shell_quote(std::string_view text);

// Runs a shell command and returns its standard output; fails the test on a non-zero exit.
std::string run_command(std::string const& command);

// Whether a program is on PATH (real peers such as b3sum and openssl are installed by the set-up).
bool have_program(std::string const& name);

// The command that runs what follows it in a network namespace of its own ("unshare --net", or
// with --map-root-user where only that is allowed), or none when no namespace can be made here.
std::optional<std::string> private_network_command();

// Whether the system's python3 has the zeroconf module (the independent mDNS browser).
bool have_python_zeroconf();

// The file's BLAKE3 hash as b3sum computes it, in the 43-character base64url form.
std::string b3sum_base64url(std::filesystem::path const& path);

// A file of core/tests/fixtures/capture/ (the images with known capture dates).
std::filesystem::path capture_fixture(std::string const& name);

// Calls the hook at the file layer's steps while the guard lives.
class FileStepGuard
{
public:
    explicit FileStepGuard(FileStepHook hook)
    {
        set_file_step_hook(std::move(hook));
    }
    ~FileStepGuard()
    {
        set_file_step_hook({});
    }
    FileStepGuard(FileStepGuard const&) = delete;
    FileStepGuard& operator=(FileStepGuard const&) = delete;
};

// The folders that sync_folder put on the disk while it lives, in their order; from any thread.
class SyncedFolders
{
public:
    SyncedFolders()
        : guard_{ [this](FileStep step, std::filesystem::path const& path)
                  {
                      if (step == FileStep::FolderSynced)
                      {
                          auto const lock = std::scoped_lock{ lock_ };
                          folders_.push_back(path.lexically_normal());
                      }
                  } }
    {
    }

    [[nodiscard]] std::vector<std::filesystem::path> taken()
    {
        auto const lock = std::scoped_lock{ lock_ };
        return std::exchange(folders_, {});
    }

private:
    std::mutex lock_;
    std::vector<std::filesystem::path> folders_;
    FileStepGuard guard_; // last, so that it goes first
};

} // namespace tessaron::testing
