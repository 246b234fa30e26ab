// The database benchmarks' store: the migration scripts the build places beside the server program
// (<build>/apps/korvset-server/data/db), or those of $KORV_DB_SCRIPTS, run on a fresh writable root that
// goes with the object.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "db/Rideduvez.h"
#include "foundation/AppPaths.h"

namespace bench {

inline std::filesystem::path scriptsDirectory() {
    if (const char* explicitPath = std::getenv("KORV_DB_SCRIPTS"))
        return explicitPath;
    return ks::paths::executableDirectory().parent_path() / "apps" / "korvset-server" / "data" / "db";
}

// A store on a fresh writable root (KORVSET_WRITABLE_ROOT points at it), removed with the object.
class BenchStore {
public:
    explicit BenchStore(const char* tag = "korv-bench-store") {
        namespace fs = std::filesystem;
        std::string pattern = (fs::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        root_ = pattern;
        ::setenv("KORVSET_WRITABLE_ROOT", root_.c_str(), 1);
        fs::create_directories(root_ / "data");
        const fs::path scripts = scriptsDirectory();
        store_ = std::make_unique<Rideduvez>((root_ / "data" / "rideduvez.db").string(),
                                             (scripts / "init.sql").string(), (scripts / "migrations").string());
    }
    ~BenchStore() {
        store_.reset();
        std::filesystem::remove_all(root_);
    }
    BenchStore(const BenchStore&) = delete;
    BenchStore& operator=(const BenchStore&) = delete;

    Rideduvez& store() { return *store_; }
    // The folder of the database file ("data" under the bench's own root).
    std::filesystem::path dataFolder() const { return root_ / "data"; }
    static bool available() { return std::filesystem::exists(scriptsDirectory() / "init.sql"); }

private:
    std::filesystem::path root_;
    std::unique_ptr<Rideduvez> store_;
};

} // namespace bench
