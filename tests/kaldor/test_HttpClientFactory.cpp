/*
 * Checks the process-wide factory that creates HTTP clients, and the numbers behind the result
 * codes. The factory is one shared setting, so an owner that replaces it has to remember the
 * earlier one and put it back. Each test that touches it ends by setting it to null.
 */
#include <gtest/gtest.h>

#include "kaldor/AsyncKaldorHttpClient.h"
#include "kaldor/IHttpClient.h"

using namespace kaldor;

namespace {
std::unique_ptr<IHttpClient> factoryA() { return createKaldorHttpClient(); }
std::unique_ptr<IHttpClient> factoryB() { return nullptr; }
std::unique_ptr<IHttpClient> factoryC() { return createKaldorHttpClient(); }

// What the controller does: remember, install its own, restore only if still its own.
struct InstallingOwner {
    HttpClientFactory previous;
    HttpClientFactory own;
    explicit InstallingOwner(HttpClientFactory mine) : previous(getHttpClientFactory()), own(mine) {
        setHttpClientFactory(own);
    }
    // Comparing first matters when someone else installed a factory in the meantime: restoring
    // blindly would throw that newer choice away.
    ~InstallingOwner() {
        if (getHttpClientFactory() == own)
            setHttpClientFactory(previous);
    }
};
} // namespace

TEST(HttpClientFactory, InstallsAndRestores) {
    setHttpClientFactory(nullptr);
    EXPECT_EQ(createHttpClient(), nullptr);

    setHttpClientFactory(factoryA);
    {
        InstallingOwner controller(factoryB);
        EXPECT_EQ(getHttpClientFactory(), factoryB);
        EXPECT_EQ(createHttpClient(), nullptr); // a factory that makes none is passed through
    }
    EXPECT_EQ(getHttpClientFactory(), factoryA);
    EXPECT_NE(createHttpClient(), nullptr);
    {
        InstallingOwner controller(factoryB);
        // Installed while the owner is alive, so its destructor finds factoryC instead of factoryB
        // and leaves it in place.
        setHttpClientFactory(factoryC);
    }
    EXPECT_EQ(getHttpClientFactory(), factoryC);
    setHttpClientFactory(nullptr);
}

TEST(HttpClientFactory, ResultCodesKeepTheirNumbers) {
    EXPECT_EQ(static_cast<int>(HttpResult::Success), 0);
    EXPECT_EQ(static_cast<int>(HttpResult::Unreachable), 1);
    EXPECT_EQ(static_cast<int>(HttpResult::Timeout), 2);
    EXPECT_EQ(static_cast<int>(HttpResult::InvalidResponse), 3);
    EXPECT_EQ(static_cast<int>(HttpResult::NotFound), 4);
    EXPECT_EQ(static_cast<int>(HttpResult::AuthenticationRequired), 5);
    EXPECT_EQ(static_cast<int>(HttpResult::GatewayError), 6);
    // InternalError and GatewayError share the value 6, so they cannot be told apart, and the text
    // for both is GatewayError.
    EXPECT_EQ(HttpResult::InternalError, HttpResult::GatewayError);
    EXPECT_STREQ(toString(HttpResult::InternalError), "GatewayError");
}
