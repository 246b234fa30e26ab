/*
 * Gives the db tests temporary directories, a scoped environment variable, file access and a way
 * to run the sqlite3 shell. The two classes undo their effect in the destructor, so a test that
 * stops early still cleans up. Shell access goes in layers: sqliteCli quotes its arguments with
 * shellQuote and hands the command to runCommand, then folds exit code and output into one string.
 */
#pragma once
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "db/MigrationRunner.h"

// Helpers shared by the db tests. Every test works in its own directory under the system temp directory,
// so test binaries can run in parallel.
namespace dbtest {

namespace fs = std::filesystem;

inline fs::path scriptsDirectory() {
    return fs::path(KORV_SOURCE_DIR) / "data" / "db";
}
inline fs::path initSql() {
    return scriptsDirectory() / "init.sql";
}
inline fs::path migrationsDirectory() {
    return scriptsDirectory() / "migrations";
}

class TempDir {
public:
    // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer, and
    // path_ can be set only after it succeeds.
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "korv-db-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TempDir() {
        // The overload with an error code reports a failed removal without throwing, which matters
        // in a destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // A copy would remove the same directory a second time, perhaps while the other object still
    // uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// Points KORVSET_WRITABLE_ROOT at `root` for the life of the object.
class WritableRootScope {
public:
    explicit WritableRootScope(const fs::path& root) {
        if (const char* previous = std::getenv("KORVSET_WRITABLE_ROOT")) {
            // Copied into a string because the pointer from getenv may become invalid once setenv
            // replaces the value.
            previous_ = previous;
        }
        ::setenv("KORVSET_WRITABLE_ROOT", root.c_str(), 1);
    }
    ~WritableRootScope() {
        if (previous_) {
            ::setenv("KORVSET_WRITABLE_ROOT", previous_->c_str(), 1);
        } else {
            ::unsetenv("KORVSET_WRITABLE_ROOT");
        }
    }
    WritableRootScope(const WritableRootScope&) = delete;
    WritableRootScope& operator=(const WritableRootScope&) = delete;

private:
    // Empty when the variable was not set, which differs from set to an empty text: the first is
    // unset again, the second restored.
    std::optional<std::string> previous_;
};

// A file that cannot be opened reads as an empty string.
inline std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A migrations directory holding copies of the first `count` real migrations.
inline fs::path firstMigrations(const fs::path& directory, std::size_t count) {
    fs::create_directories(directory);
    const auto files = MigrationRunner::listMigrationFiles(migrationsDirectory().string());
    // A count above the number of migrations copies them all. copy_file throws if the target file
    // already exists.
    for (std::size_t i = 0; i < count && i < files.size(); ++i) {
        fs::copy_file(files[i].path, directory / files[i].path.filename());
    }
    return directory;
}

inline std::size_t migrationCount() {
    return MigrationRunner::listMigrationFiles(migrationsDirectory().string()).size();
}

struct CommandResult {
    // Stays -1 when the command could not be started; a command ended by a signal gives -1 too.
    int exitCode = -1;
    std::string output;
};

// Runs a shell command and collects its standard output and error.
inline CommandResult runCommand(const std::string& command) {
    CommandResult result;
    std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    std::array<char, 4096> buffer{};
    std::size_t count = 0;
    while ((count = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        result.output.append(buffer.data(), count);
    }
    const int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        // A single quote cannot be escaped inside single quotes, so the quoting is closed, an
        // escaped quote added and the quoting opened again: it's becomes 'it'\''s'.
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// Output of the sqlite3 shell for `sql` on `database`, trailing newline removed.
inline std::string sqliteCli(const fs::path& database, const std::string& sql) {
    auto result = runCommand("sqlite3 -batch " + shellQuote(database.string()) + " " + shellQuote(sql));
    while (!result.output.empty() && result.output.back() == '\n') {
        result.output.pop_back();
    }
    // A failed query returns text such as "exit 1: ..." in place of rows, so a comparison with
    // expected rows fails and shows the shell's error.
    if (result.exitCode != 0) {
        return "exit " + std::to_string(result.exitCode) + ": " + result.output;
    }
    return result.output;
}

} // namespace dbtest
