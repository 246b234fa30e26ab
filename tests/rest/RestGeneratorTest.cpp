// The record generator (tools/restgen): a malformed document stops it with one clear line, and it
// rewrites only the files whose content changed.

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Outcome of one generator call. A status of -1 means the process could not be started or did not
// exit normally; real exit codes run from 0 to 255, so the two cannot be confused.
struct Run {
    int status = -1;
    std::string output;
};

// Wraps the text in single quotes, inside which a POSIX shell expands nothing. A single quote
// cannot be escaped there, so each one closes the quoting, adds an escaped quote and opens it
// again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (const char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// Runs the script through the shell and waits for it to end. Script path, interpreter and
// arguments are each quoted, so a path with spaces still arrives as one argument.
Run restgen(const std::vector<std::string>& args)
{
    const std::string script = (fs::path(KORV_SOURCE_DIR) / "tools" / "restgen" / "restgen.py").string();
    std::string command = quoted(KORV_RESTGEN_PYTHON);
    command += " ";
    command += quoted(script);
    for (const auto& arg : args) {
        command += " " + quoted(arg);
    }
    // popen hands over stdout alone. Merging stderr into it lets the tests search error lines,
    // normal output and a Python traceback in one string.
    command += " 2>&1";
    Run run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    std::array<char, 4096> buffer{};
    // fread returns 0 at the end of the output or on an error, which ends the loop. The buffer has
    // no terminating zero, so exactly n bytes are appended. Reading to the end before pclose keeps
    // the script from writing into a closed pipe.
    while (const auto n = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
        run.output.append(buffer.data(), n);
    }
    const int raw = ::pclose(pipe);
    // pclose returns a wait status and not the exit code: on Linux an exit code of 1 arrives as
    // 256. A script killed by a signal, or a failed pclose, becomes -1.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

// Gives each test an empty scratch directory and removes it afterwards, so that no test sees
// another's documents or generated files.
class RestGenerator : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id separates test programs running at the same time, the test name separates
        // the tests within one of them.
        m_dir = fs::temp_directory_path() /
                ("korv-restgen-" + std::to_string(::getpid()) + "-" + info->name());
        // An aborted run never reaches TearDown, and its process id can come round again. Leftover
        // files would upset checks that expect a file or directory to be absent.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Replaces the named file and returns its full path, the same text that the error lines start
    // with. The temporary stream is closed at the end of its statement, so the generator, a
    // separate process, finds the whole text.
    std::string write(const std::string& name, const std::string& text)
    {
        const auto path = m_dir / name;
        std::ofstream(path) << text;
        return path.string();
    }

    fs::path m_dir;
};

// Exactly two lines long; the line number expected in NamesTheLineOfTheFault counts on that.
const std::string kHead = "openapi: 3.1.0\ninfo: {title: t, version: '1'}\n";

std::string withSchemas(const std::string& schemas)
{
    return kHead + "components:\n  schemas:\n" + schemas;
}

// One faulty document: what labels a failure in the test log, text is the complete document, and
// message is searched for anywhere in the output.
struct BadDocument {
    const char* what;
    std::string text;
    std::string message;  // a part of the one error line
};

std::vector<BadDocument> badDocuments()
{
    // Some faults are easy to miss. YAML 1.1 reads unquoted on and off as booleans. 4294967296 is
    // 2 to the power of 32, while an int32 ends at 2147483647. The texts a-b and a_b both turn
    // into the enumerator A_B. The version 2.0 without quotes is a number to YAML, not text.
    return {
        {"YAML syntax", kHead + "components: {schemas: [\n", "YAML syntax error"},
        {"not a mapping", "- a\n- b\n", "the document must be a YAML mapping"},
        {"not OpenAPI 3", "openapi: 2.0\ninfo: {}\n", "openapi: must be the OpenAPI version text"},
        {"no schemas", kHead + "components: {}\n", "components.schemas: missing, empty or not a mapping"},
        {"unknown top-level key", withSchemas("    A: {type: object}\n") + "component: {}\n", "component: unknown top-level key"},
        {"duplicate key", withSchemas("    A:\n      type: object\n      type: object\n"), "duplicate key 'type'"},
        {"unknown type", withSchemas("    A: {type: object, properties: {a: {type: text}}}\n"),
         "components.schemas.A.properties.a.type: unsupported type 'text'"},
        {"unresolved reference", withSchemas("    A: {type: object, properties: {b: {$ref: '#/components/schemas/Nope'}}}\n"),
         "unresolved reference '#/components/schemas/Nope'"},
        {"unresolved reference outside the schemas",
         withSchemas("    A: {type: object}\n") + "paths: {/x: {post: {requestBody: {$ref: '#/components/requestBodies/B'}}}}\n",
         "unresolved reference '#/components/requestBodies/B'"},
        {"required key that is no property", withSchemas("    A: {type: object, required: [b], properties: {a: {type: string}}}\n"),
         "'b' is not a property of this schema"},
        {"misspelt rule", withSchemas("    A: {type: object, properties: {a: {type: integer, minimun: 1}}}\n"),
         "unsupported keyword 'minimun'"},
        {"misspelt extension", withSchemas("    A: {type: object, properties: {b: {$ref: '#/components/schemas/A', x-validat: true}}}\n"),
         "unsupported extension 'x-validat'"},
        {"rule of another type", withSchemas("    A: {type: object, properties: {a: {type: string, minimum: 1}}}\n"),
         "unsupported keyword 'minimum'"},
        {"minimum above maximum", withSchemas("    A: {type: object, properties: {a: {type: integer, minimum: 5, maximum: 1}}}\n"),
         "minimum 5 is above maximum 1"},
        {"bound outside the member", withSchemas("    A: {type: object, properties: {a: {type: integer, maximum: 4294967296}}}\n"),
         "must be an integer that fits the int32 member"},
        {"default of the wrong type", withSchemas("    A: {type: object, properties: {a: {type: integer, default: x}}}\n"),
         "default: must be an integer"},
        {"enum value that YAML reads as a boolean", withSchemas("    E: {type: string, enum: [on, off]}\n"), "is not text (quote it"},
        {"inline enumeration", withSchemas("    A: {type: object, properties: {a: {type: string, enum: [x]}}}\n"),
         "inline enumerations are not supported"},
        {"clashing enumerator names", withSchemas("    E: {type: string, enum: [a-b, a_b]}\n"), "enumerator name 'A_B' is used twice"},
        {"class name used twice", withSchemas("    A: {type: object}\n    B: {type: object, x-class-name: A}\n"),
         "class name 'A' is already used by schema 'A'"},
        {"schema name that is no class name", withSchemas("    My-Record: {type: object}\n"), "give one with x-class-name"},
        {"class name with a reserved start", withSchemas("    A: {type: object, x-class-name: _Reply}\n"),
         "x-class-name: '_Reply' is not a usable C++ class name"},
        {"class name of underscores", withSchemas("    A: {type: object, x-class-name: __}\n"),
         "x-class-name: '__' is not a usable C++ class name"},
        {"class name with a dash", withSchemas("    A: {type: object, x-class-name: _device-cues}\n"),
         "x-class-name: '_device-cues' is not a usable C++ class name"},
        {"schema name with a leading underscore", withSchemas("    _reply: {type: object}\n"), "give one with x-class-name"},
        {"key unusable for accessors", withSchemas("    A: {type: object, properties: {bad-key: {type: string}}}\n"),
         "a key must start with a letter"},
        {"accessor clash", withSchemas("    A: {type: object, properties: {id: {type: string}, Id: {type: string}}}\n"),
         "clashes with property 'id'"},
        {"records holding each other", withSchemas("    A: {type: object, properties: {b: {$ref: '#/components/schemas/B'}}}\n"
                                                   "    B: {type: object, properties: {a: {$ref: '#/components/schemas/A'}}}\n"),
         "records hold each other by value in a cycle"},
        {"list of lists", withSchemas("    A: {type: object, properties: {a: {type: array, items: {type: array}}}}\n"),
         "list elements must be"},
        {"neither record nor enumeration", withSchemas("    A: {type: integer}\n"), "a schema must be a record"},
    };
}

TEST_F(RestGenerator, RefusesAMalformedDocumentWithOneClearLine)
{
    // The documents share one file name and one output path. The checks in the loop are EXPECTs,
    // so one failing document does not hide the result of those after it.
    for (const auto& bad : badDocuments()) {
        SCOPED_TRACE(bad.what);
        const auto path = write("doc.yaml", bad.text);
        // The records command gets an output path that does not exist yet, so its mere presence
        // afterwards shows that something was written. If one document creates it, the existence
        // check also fails for the documents that follow.
        const auto run = restgen({"records", path, (m_dir / "out").string()});
        EXPECT_EQ(run.status, 1) << run.output;
        // rfind with position 0 can only match at the very start, so nothing may be printed ahead
        // of the error line.
        EXPECT_EQ(run.output.rfind("restgen: error: " + path + ":", 0), 0u) << run.output;
        EXPECT_NE(run.output.find(bad.message), std::string::npos) << run.output;
        // Python also exits with 1 on an uncaught exception, so the status alone cannot tell a
        // reported error from a crash.
        EXPECT_EQ(run.output.find("Traceback"), std::string::npos) << "a malformed document is no crash: " << run.output;
        EXPECT_FALSE(fs::exists(m_dir / "out")) << "nothing is written";
    }
    // A document that does not exist must end the same way, with status 1 and a message.
    const auto missing = restgen({"check", (m_dir / "absent.yaml").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.output.find("cannot read the document"), std::string::npos) << missing.output;
}

TEST_F(RestGenerator, NamesTheLineOfTheFault)
{
    const auto path = write("doc.yaml", withSchemas("    A:\n      type: object\n      properties:\n"
                                                    "        a: {type: integer, minimum: x}\n"));
    const auto run = restgen({"check", path});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find(path + ":8: components.schemas.A.properties.a.minimum: must be an integer"),
              std::string::npos)
        << run.output;
}

TEST_F(RestGenerator, ListsClassesAndRewritesOnlyChangedFiles)
{
    // Holder refers to Kind, which the later steps use to tell a file from its includer. Two
    // schemas take their class name from x-class-name; the one that starts with an underscore and
    // a small letter is accepted, unlike _Reply and __ in the table above.
    const std::string base = withSchemas(
        "    Holder: {type: object, required: [kind], properties: {kind: {$ref: '#/components/schemas/Kind'}}}\n"
        "    Kind: {type: string, enum: [one, two]}\n"
        "    Body: {type: object, x-class-name: Renamed_body, properties: {a: {type: string}}}\n"
        "    Reply: {type: object, x-class-name: _device__id__get_200_response, properties: {b: {type: string}}}\n");
    const auto path = write("doc.yaml", base);
    const auto list = restgen({"list", path});
    ASSERT_EQ(list.status, 0) << list.output;
    // The list shows class names and not schema names: Body appears as Renamed_body.
    EXPECT_EQ(list.output, "Holder\nKind\nRenamed_body\n_device__id__get_200_response\n");

    const auto out = m_dir / "out";
    ASSERT_EQ(restgen({"records", path, out.string()}).status, 0);
    const auto model = out / "rest" / "model";
    // Four classes with a header and a source each make the 8 files that the second run reports.
    for (const char* name : {"Holder.h", "Holder.cpp", "Kind.h", "Kind.cpp", "Renamed_body.h", "Renamed_body.cpp",
                             "_device__id__get_200_response.h", "_device__id__get_200_response.cpp"}) {
        EXPECT_TRUE(fs::exists(model / name)) << name;
    }

    // Age every file, then generate again from an unchanged document: nothing is touched.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    // A full hour sets the old times clearly apart from the time of any rewrite, even where the
    // file system stores coarse time stamps.
    for (const auto& entry : fs::directory_iterator(model)) {
        fs::last_write_time(entry.path(), old);
    }
    const auto again = restgen({"records", path, out.string()});
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_NE(again.output.find("0 of 8 files changed"), std::string::npos) << again.output;
    for (const auto& entry : fs::directory_iterator(model)) {
        EXPECT_EQ(fs::last_write_time(entry.path()), old) << entry.path();
    }

    // A change to one enumeration rewrites only its own files; its includer keeps its text.
    write("doc.yaml", withSchemas(
        "    Holder: {type: object, required: [kind], properties: {kind: {$ref: '#/components/schemas/Kind'}}}\n"
        "    Kind: {type: string, enum: [one, two, three]}\n"
        "    Body: {type: object, x-class-name: Renamed_body, properties: {a: {type: string}}}\n"));
    // Kind has gained the value three, while Holder and Body read as before. The time stamps set
    // above still stand on files that were not rewritten, so they need no second ageing.
    ASSERT_EQ(restgen({"records", path, out.string()}).status, 0);
    EXPECT_NE(fs::last_write_time(model / "Kind.h"), old);
    EXPECT_NE(fs::last_write_time(model / "Kind.cpp"), old);
    EXPECT_EQ(fs::last_write_time(model / "Holder.h"), old);
    EXPECT_EQ(fs::last_write_time(model / "Holder.cpp"), old);
    EXPECT_EQ(fs::last_write_time(model / "Renamed_body.h"), old);

    // A schema that is gone takes its files with it.
    write("doc.yaml", withSchemas("    Kind: {type: string, enum: [one]}\n"));
    // Only Kind is left in the document. Its header must survive the clean-up that removes the
    // files of Holder and Renamed_body.
    ASSERT_EQ(restgen({"records", path, out.string()}).status, 0);
    EXPECT_FALSE(fs::exists(model / "Holder.h"));
    EXPECT_FALSE(fs::exists(model / "Renamed_body.cpp"));
    EXPECT_TRUE(fs::exists(model / "Kind.h"));
}

}  // namespace
