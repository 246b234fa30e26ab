#pragma once
// Test certificates made with the openssl program: a test CA (ca.pem, ca.key), a server certificate it
// signed (server.pem, server.key) and an unrelated self-signed certificate (other.pem, other.key), both
// for the given subject alternative names.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace test {

inline int runShell(const std::string& command) { return std::system(command.c_str()); }

// `subjectAltNames` as openssl writes them: "IP:127.0.0.1,DNS:localhost".
inline void makeTestCertificates(const std::filesystem::path& dir,
                                 const std::string& subjectAltNames = "IP:127.0.0.1,DNS:localhost") {
    const std::string d = dir.string();
    const std::string script =
        "cd '" + d + "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=korv-test-ca "
        ">/dev/null 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=korv-test-server "
        ">/dev/null 2>&1 && "
        "printf 'subjectAltName=" + subjectAltNames + "\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf >/dev/null 2>&1 && "
        // A second, unrelated certificate: a client that trusts ca.pem only must refuse it.
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 -subj /CN=korv-other "
        "-addext subjectAltName=" + subjectAltNames + " >/dev/null 2>&1";
    ASSERT_EQ(runShell(script), 0) << "openssl could not make the test certificates";
}

} // namespace test
