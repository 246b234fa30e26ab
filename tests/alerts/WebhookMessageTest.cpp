/*
 * Checks how an alert payload becomes the text and the JSON body that a webhook receiver gets. One
 * function lays out the plain text and cuts it to a byte limit; another wraps such text in the
 * body of a format, with the escapes and priority that format uses; a third makes an example
 * payload from a rule and returns the text as the receiver would show it. Wrong JSON types come
 * out as json exceptions, while unknown formats and bad preview input come out as
 * std::invalid_argument. Fixed times and date settings keep the expected texts the same on any
 * machine.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "alerts/WebhookMessage.h"
#include "db/RigDateTime.h"

namespace {

using nlohmann::json;
using ks::alerts::formatWebhookPayload;
using ks::alerts::previewWebhookMessage;
using ks::alerts::webhookMessageText;
using ks::alerts::WebhookDestination;

const json kIsoUtc = {{"timeZone", "UTC"}, {"dateFormat", "iso"}, {"hourCycle", "24"}};
constexpr std::int64_t kOccurredAt = 1714566600000;  // 2024-05-01 12:30 UTC
// The UTF-8 bytes of the zero-width space U+200B. It is invisible but takes three bytes, which
// matters where a text is cut to a byte limit.
const std::string kZws = "\xE2\x80\x8B";

// Uses the shared formatter for the expected line, so the layout rows check where the time stands
// and when it appears, not how a date is written.
std::string timeLine() {
    return "Time: " + ks::formatRigTime(kOccurredAt, kIsoUtc);
}

TEST(WebhookMessageText, Layouts) {
    struct TextCase {
        const char* label;
        json payload;
        std::string expected;
    };
    const json rig = {{"name", "Main"}};
    // A missing rig name gives "Unnamed Rig", but an empty one stays empty. The time line needs
    // both occurredAt and dateTime. An unknown event reads as opened and an unknown severity as
    // Information. The device count is the JSON size of affectedTargets, so null is 0, a text is 1
    // and an object counts its members, while a missing key drops the line. Control bytes are
    // removed except the line feed: "Check", tab, "fans", CR, LF, "now" becomes "Checkfans" and
    // "now" on two lines.
    const std::vector<TextCase> cases = {
        {"empty payload", json::object(), "KorvSet: Alert opened\nRig: Unnamed Rig\nInformation: Alert"},
        {"empty rig name", {{"rig", {{"name", ""}}}}, "KorvSet: Alert opened\nRig: \nInformation: Alert"},
        {"date-time without occurredAt", {{"rig", rig}, {"dateTime", kIsoUtc}}, "KorvSet: Alert opened\nRig: Main\nInformation: Alert"},
        {"occurredAt without date-time", {{"rig", rig}, {"occurredAt", kOccurredAt}}, "KorvSet: Alert opened\nRig: Main\nInformation: Alert"},
        {"incident with time and everything",
         {{"event", "opened"}, {"rig", rig}, {"dateTime", kIsoUtc}, {"occurredAt", kOccurredAt},
          {"incident", {{"severity", "critical"}, {"ruleName", "Hot"}, {"affectedTargets", {"a", "b", "c"}}, {"notificationText", "Check\tfans\r\nnow"}}}},
         "KorvSet: Alert opened\nRig: Main\n" + timeLine() + "\nCritical: Hot\nAffected: 3 devices\n\nCheckfans\nnow"},
        {"target name wins over the count",
         {{"event", "resolved"}, {"rig", rig}, {"incident", {{"severity", "warning"}, {"ruleName", "R"}, {"targetName", "Spot 1"}, {"affectedTargets", {"a", "b", "c"}}}}},
         "KorvSet: Alert resolved\nRig: Main\nWarning: R\nAffected: Spot 1"},
        {"updated, one target", {{"event", "updated"}, {"incident", {{"severity", "info"}, {"affectedTargets", {"a"}}}}},
         "KorvSet: Alert updated\nRig: Unnamed Rig\nInformation: Alert\nAffected: 1 device"},
        {"empty array counts 0", {{"event", "x"}, {"incident", {{"severity", "odd"}, {"affectedTargets", json::array()}}}},
         "KorvSet: Alert opened\nRig: Unnamed Rig\nInformation: Alert\nAffected: 0 devices"},
        {"null counts 0", {{"incident", {{"affectedTargets", nullptr}}}}, "KorvSet: Alert opened\nRig: Unnamed Rig\nInformation: Alert\nAffected: 0 devices"},
        {"a text counts 1", {{"incident", {{"affectedTargets", "a"}}}}, "KorvSet: Alert opened\nRig: Unnamed Rig\nInformation: Alert\nAffected: 1 device"},
        {"an object counts its members", {{"incident", {{"affectedTargets", {{"a", 1}, {"b", 2}}}}}}, "KorvSet: Alert opened\nRig: Unnamed Rig\nInformation: Alert\nAffected: 2 devices"},
        {"test with time", {{"event", "test"}, {"rig", rig}, {"dateTime", kIsoUtc}, {"occurredAt", kOccurredAt}},
         "KorvSet: Test notification\nRig: Main\n" + timeLine() + "\nYour webhook destination is connected."},
        {"summary default", {{"event", "summary"}, {"rig", rig}}, "KorvSet: Recovered alerts\nRig: Main\nAlerts recovered while the receiver was unavailable."},
        {"summary message", {{"event", "summary"}, {"summary", {{"message", "2 recovered"}}}}, "KorvSet: Recovered alerts\nRig: Unnamed Rig\n2 recovered"},
        {"heartbeat muted with time", {{"event", "heartbeat"}, {"rig", rig}, {"dateTime", kIsoUtc}, {"occurredAt", kOccurredAt}, {"monitoring", {{"status", "active"}, {"notificationsMuted", true}}}},
         "KorvSet: Monitoring active\nRig: Main\n" + timeLine() + "\nNotifications are muted."},
        {"heartbeat inactive", {{"event", "heartbeat"}, {"monitoring", {{"status", "inactive"}}}}, "KorvSet: Rig inactive\nRig: Unnamed Rig"},
        {"heartbeat without status", {{"event", "heartbeat"}}, "KorvSet: Monitoring unavailable\nRig: Unnamed Rig"},
        {"every at sign gets a zero-width space",
         {{"rig", {{"name", "a@b"}}}, {"incident", {{"ruleName", "@here"}, {"notificationText", "x@@y"}}}},
         "KorvSet: Alert opened\nRig: a@" + kZws + "b\nInformation: @" + kZws + "here\n\nx@" + kZws + "@" + kZws + "y"},
        {"control bytes dropped, DEL and UTF-8 kept", {{"incident", {{"ruleName", "A\x01\x1F\x7F\xC3\xA9"}}}},
         "KorvSet: Alert opened\nRig: Unnamed Rig\nInformation: A\x7F\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(webhookMessageText(c.payload, 1800), c.expected);
    }
}

TEST(WebhookMessageText, CutsAtACharacterBoundary) {
    // The 49 bytes that stand before the notification text in these payloads. The sizes below are
    // worked out from its length, so it must match the real layout exactly.
    const std::string head = "KorvSet: Alert opened\nRig: R\nInformation: Alert\n\n";
    const auto payloadWith = [](const std::string& notificationText) {
        return json{{"rig", {{"name", "R"}}}, {"incident", {{"notificationText", notificationText}}}};
    };
    // 2000 bytes of text with limit 1800: 1797 bytes and "...".
    const std::string plain = webhookMessageText(payloadWith(std::string(2000, 'a')), 1800);
    // The dots count towards the limit: 1797 bytes of text and 3 dots make 1800.
    EXPECT_EQ(plain.size(), 1800u);
    EXPECT_EQ(plain.substr(1797), "...");
    // Byte 1797 continues a two-byte character: the cut falls before it.
    std::string accented(1796 - head.size(), 'a');
    for (int i = 0; i < 200; ++i)
        accented += "\xC3\xA9";
    const std::string cut = webhookMessageText(payloadWith(accented), 1800);
    EXPECT_EQ(cut.size(), 1799u);
    EXPECT_EQ(cut.substr(1793), "aaa...");
    // Exactly the limit: whole.
    const std::string exact = webhookMessageText(payloadWith(std::string(1800 - head.size(), 'b')), 1800);
    // A text that just fits must not lose its end to dots it does not need.
    EXPECT_EQ(exact.size(), 1800u);
    EXPECT_EQ(exact.back(), 'b');
    // Inserted zero-width spaces count towards the limit.
    const std::string mentions = webhookMessageText(payloadWith(std::string(1000, '@')), 1024);
    // Each at sign grows to four bytes, so 1000 of them take 4000 bytes besides the head. Counting
    // before the insertion would give only 1049 and cut in the wrong place.
    EXPECT_LE(mentions.size(), 1024u);
    EXPECT_EQ(mentions.substr(mentions.size() - 3), "...");
    // By default dump throws on invalid UTF-8, so it serves here as a check that the cut left
    // whole characters.
    EXPECT_NO_THROW((void)json(mentions).dump());  // never ends inside a character
}

TEST(WebhookMessageText, WrongTypesRaise) {
    // Wrong JSON types are passed on as type_error and not replaced by the defaults that missing
    // fields get.
    EXPECT_THROW(webhookMessageText(json::array(), 1800), json::type_error);
    EXPECT_THROW(webhookMessageText({{"rig", {{"name", 5}}}}, 1800), json::type_error);
    EXPECT_THROW(webhookMessageText({{"dateTime", kIsoUtc}, {"occurredAt", "noon"}}, 1800), json::type_error);
    EXPECT_THROW(webhookMessageText({{"incident", "x"}}, 1800), json::type_error);
    // This is a JSON number and so has the right type, but it does not fit a 64-bit time. It has
    // to be refused before any conversion, which C++ leaves undefined for such a value.
    EXPECT_THROW(webhookMessageText({{"dateTime", kIsoUtc}, {"occurredAt", 1e300}}, 1800), std::invalid_argument);
    // 2 to the power of 63 is one more than the largest signed 64-bit value, and a plain cast
    // would turn it into a negative time.
    EXPECT_THROW(webhookMessageText({{"dateTime", kIsoUtc}, {"occurredAt", std::uint64_t{1} << 63}}, 1800), std::invalid_argument);
    // Only some standard exception is asked for, because the failure comes from looking up the
    // time zone.
    EXPECT_THROW(webhookMessageText({{"dateTime", {{"timeZone", "Mars/Base"}}}, {"occurredAt", 0}}, 1800), std::exception);
}

// Fills the fields of several formats at once, so one destination serves any of them. The expected
// bodies show which are used: secret and recipient by pushover, topic by ntfy, the item id by
// zabbix.
WebhookDestination destinationOf(const std::string& format) {
    WebhookDestination destination;
    destination.format = format;
    destination.secret = "azOMEYwIR7bIfO3TECIUxSUdeFssGl";
    destination.recipient = "uQiRzpo4DXghDmr9QzzfQu27cmVRsG";
    destination.topic = "stage-alerts";
    destination.zabbixItemId = "10084";
    return destination;
}

TEST(WebhookFormats, BodiesOfTheNineFormats) {
    const json payload = {{"version", 1}, {"deliveryId", "d-1"}, {"event", "opened"}, {"rig", {{"name", "Main"}}},
                          {"incident", {{"severity", "critical"}, {"ruleName", "Hot"}, {"targetName", "Spot"}}}};
    // The eight-line fields of the payload reduce to this text; without dateTime and occurredAt
    // there is no time line.
    const std::string text = "KorvSet: Alert opened\nRig: Main\nCritical: Hot\nAffected: Spot";
    struct FormatCase {
        const char* format;
        json body;
    };
    // Generic sends the payload itself and zabbix carries it as text, while the others carry the
    // message. Slack switches off markup and link previews, and the empty parse list for Discord
    // keeps mentions in the text from notifying anyone. The critical opened alert gives priority 5
    // for ntfy and 1 for pushover.
    const std::vector<FormatCase> cases = {
        {"generic", payload},
        {"slack", {{"text", text}, {"mrkdwn", false}, {"unfurl_links", false}, {"unfurl_media", false}}},
        {"mattermost", {{"text", text}}},
        {"google-chat", {{"text", text}}},
        {"discord", {{"content", text}, {"allowed_mentions", {{"parse", json::array()}}}}},
        {"ntfy", {{"topic", "stage-alerts"}, {"title", "KorvSet alerts"}, {"message", text}, {"priority", 5}}},
        {"pushover", {{"token", "azOMEYwIR7bIfO3TECIUxSUdeFssGl"}, {"user", "uQiRzpo4DXghDmr9QzzfQu27cmVRsG"},
                      {"title", "KorvSet alerts"}, {"message", text}, {"priority", 1}}},
        {"zabbix", {{"jsonrpc", "2.0"}, {"method", "history.push"}, {"id", "d-1"},
                    {"params", {{{"itemid", "10084"}, {"value", payload.dump()}}}}}},
        {"teams", json::parse(R"({"type": "message", "attachments": [{"contentType": "application/vnd.microsoft.card.adaptive",
            "contentUrl": null, "content": {"$schema": "http://adaptivecards.io/schemas/adaptive-card.json",
            "type": "AdaptiveCard", "version": "1.2", "body": [{"type": "TextBlock", "text": "TEXT", "wrap": true}]}}]})")},
    };
    // Takes a copy of each row, because the teams body is completed inside the loop.
    for (auto c : cases) {
        SCOPED_TRACE(c.format);
        // The message contains line feeds, which a raw JSON string may not hold, so the word in
        // the parsed template is replaced afterwards.
        if (std::string(c.format) == "teams")
            c.body["attachments"][0]["content"]["body"][0]["text"] = text;
        EXPECT_EQ(formatWebhookPayload(destinationOf(c.format), payload), c.body);
    }
    // Zabbix: the item id as text, the delivery id with its JSON type, the payload as compact sorted JSON.
    json numbered = payload;
    numbered["deliveryId"] = 17;
    const json zabbix = formatWebhookPayload(destinationOf("zabbix"), numbered);
    EXPECT_TRUE(zabbix["params"][0]["itemid"].is_string());
    EXPECT_EQ(zabbix["id"], 17);
    // Keys are sorted, so deliveryId comes first, and the number 17 stands without quotes.
    EXPECT_EQ(zabbix["params"][0]["value"].get<std::string>().substr(0, 20), R"({"deliveryId":17,"ev)");
    json anonymous = payload;
    anonymous.erase("deliveryId");
    // The zabbix request takes its id from the delivery id, so a payload without one throws
    // instead of sending a request without an id.
    EXPECT_THROW(formatWebhookPayload(destinationOf("zabbix"), anonymous), json::out_of_range);
    // Format names have to match exactly: another case, a leading blank or an empty name is
    // refused and not mapped to a near match.
    for (const char* format : {"Slack", " slack", "", "email", "msteams"})
        try {
            formatWebhookPayload(destinationOf(format), payload);
            ADD_FAILURE() << format;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Invalid webhook format");
        }
}

TEST(WebhookFormats, Priorities) {
    struct PriorityCase {
        const char* event;
        const char* severity;  // nullptr: no incident
        int ntfy;
        int pushover;
    };
    // Only opened and updated raise the priority; other events keep 3 for ntfy and 0 for pushover,
    // even with a critical incident. Pushover sets only critical apart, so a warning is 4 for ntfy
    // but still 0 there.
    const std::vector<PriorityCase> cases = {
        {"opened", "critical", 5, 1}, {"updated", "critical", 5, 1}, {"resolved", "critical", 3, 0},
        {"opened", "warning", 4, 0},  {"updated", "warning", 4, 0},  {"resolved", "warning", 3, 0},
        {"opened", "info", 3, 0},     {"test", "critical", 3, 0},    {"summary", "critical", 3, 0},
        {"heartbeat", "critical", 3, 0}, {"opened", nullptr, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.event << " " << (c.severity ? c.severity : "none"));
        json payload = {{"event", c.event}};
        // A null severity leaves the incident out. It must not reach the json constructor, which
        // would read it as a C string.
        if (c.severity)
            payload["incident"] = {{"severity", c.severity}};
        EXPECT_EQ(formatWebhookPayload(destinationOf("ntfy"), payload)["priority"], c.ntfy);
        EXPECT_EQ(formatWebhookPayload(destinationOf("pushover"), payload)["priority"], c.pushover);
    }
}

TEST(WebhookFormats, TextLimitsPerFormat) {
    // 3000 bytes are more than either limit, so both texts are cut: 1021 bytes and three dots for
    // pushover, 1797 and three dots for ntfy.
    const json payload = {{"incident", {{"notificationText", std::string(3000, 'n')}}}};
    const std::string pushover = formatWebhookPayload(destinationOf("pushover"), payload)["message"];
    const std::string ntfy = formatWebhookPayload(destinationOf("ntfy"), payload)["message"];
    EXPECT_EQ(pushover.size(), 1024u);
    EXPECT_EQ(ntfy.size(), 1800u);
    EXPECT_EQ(pushover.substr(1021), "...");
}

// The text a receiver of `format` gets in its body.
std::string bodyText(const std::string& format, const json& payload) {
    WebhookDestination destination = destinationOf(format);
    const json body = formatWebhookPayload(destination, payload);
    // The text sits under a different key in each family of formats. Lookups use at, so a body of
    // the wrong shape throws instead of giving an empty text. The generic and zabbix bodies have
    // no such field in these tests and must not be passed here.
    if (format == "discord")
        return body.at("content");
    if (format == "ntfy" || format == "pushover")
        return body.at("message");
    if (format == "teams")
        return body.at("attachments").at(0).at("content").at("body").at(0).at("text");
    return body.at("text");
}

TEST(WebhookFormats, DeviceTextArrivesLiterallyInEveryChatFormat) {
    // Holds a mention, an ampersand, a link and bold markup, so each chat format meets something
    // it would otherwise interpret.
    const std::string label = "<!channel> & [site](http://x.test) *b*";
    const json payload = {{"deliveryId", "d"}, {"rig", {{"name", "Main"}}},
                          {"incident", {{"ruleName", "Hot"}, {"targetName", label}}}};
    // In the source "\\" is one backslash. Angle brackets, square brackets and stars get one in
    // front; the ampersand and the round brackets stay as they are.
    const std::string markdown = "\\<!channel\\> & \\[site\\](http://x.test) \\*b\\*";
    // Three ways of escaping are expected. Slack gets entities for the ampersand and angle
    // brackets only, the markdown formats get backslashes, and Google Chat gets a zero-width space
    // after "<" and after each star. The fixed parts of the message stay unescaped.
    const struct {
        const char* format;
        std::string affected;
    } cases[] = {
        {"slack", "&lt;!channel&gt; &amp; [site](http://x.test) *b*"},
        {"mattermost", markdown},
        {"discord", markdown},
        {"teams", markdown},
        {"google-chat", "<" + kZws + "!channel> & [site](http://x.test) *" + kZws + "b*" + kZws},
        {"ntfy", label},      // plain text receivers
        {"pushover", label},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(bodyText(c.format, payload), "KorvSet: Alert opened\nRig: Main\nInformation: Hot\nAffected: " + c.affected);
    }
    // The data formats carry it unchanged.
    EXPECT_EQ(formatWebhookPayload(destinationOf("generic"), payload), payload);
    EXPECT_EQ(formatWebhookPayload(destinationOf("zabbix"), payload)["params"][0]["value"], payload.dump());

    // A cut keeps whole escapes.
    const json many = {{"incident", {{"targetName", std::string(2000, '<')}}}};
    // Each "<" becomes the four bytes of its entity, so 2000 of them far exceed the limit of 1800.
    const std::string slack = bodyText("slack", many);
    EXPECT_LE(slack.size(), 1800u);
    // The last entity before the dots must be complete; a cut inside it would show the receiver a
    // broken piece such as "&l".
    EXPECT_EQ(slack.substr(slack.size() - 7), "&lt;...");
    EXPECT_EQ(slack.find('<'), std::string::npos);
}

TEST(WebhookPreview, ExamplesNameNoMoreDevicesThanTheScopeReaches) {
    // The example names three devices, or fewer when the scope lists fewer: two listed with one
    // excluded give 1, five give 3. As soon as a group or the whole rig is in the scope, the list
    // no longer limits the number, so one device plus a group gives 3.
    const struct {
        json scope;
        const char* affected;
    } cases[] = {
        {{{"all", true}}, "3 devices"},
        {{{"devices", {"d1"}}}, "1 device"},
        {{{"devices", {"d1", "d2"}}, {"excluded", {"d2"}}}, "1 device"},
        {{{"devices", {"d1", "d2", "d3", "d4", "d5"}}}, "3 devices"},
        {{{"devices", {"d1"}}, {"groups", {"g1"}}}, "3 devices"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scope.dump());
        // The rule has only a scope, so the name "Device offline" and the severity warning in the
        // expected text are the defaults.
        const json rule = {{"scope", c.scope}};
        EXPECT_EQ(previewWebhookMessage("slack", "opened", "Main", rule, nullptr, kOccurredAt)["text"],
                  std::string("KorvSet: Alert opened\nRig: Main\nWarning: Device offline\nAffected: ") + c.affected);
    }
    // The preview shows what the receiver displays, not its escapes.
    EXPECT_EQ(previewWebhookMessage("slack", "opened", "Main", {{"name", "A <b> & c"}}, nullptr, kOccurredAt)["text"],
              "KorvSet: Alert opened\nRig: Main\nWarning: A <b> & c\nAffected: 3 devices");
}

TEST(WebhookPreview, ExamplesAndRefusals) {
    // A rule without fields, so whatever the expected texts say about it comes from defaults.
    const json defaults = json::object();
    const json opened = previewWebhookMessage("slack", "opened", "Main", defaults, nullptr, kOccurredAt);
    EXPECT_EQ(opened, (json{{"text", "KorvSet: Alert opened\nRig: Main\nWarning: Device offline\nAffected: 3 devices"},
                            {"severity", "warning"}, {"rigName", "Main"}, {"event", "opened"}}));
    // An empty object as the date settings leaves out the time line although a time is given; the
    // calls with null and with an empty array show the same.
    EXPECT_EQ(previewWebhookMessage("slack", "heartbeat", "Main", defaults, json::object(), kOccurredAt)["text"],
              "KorvSet: Monitoring active\nRig: Main");
    EXPECT_EQ(previewWebhookMessage("teams", "summary", "Main", defaults, json::array(), kOccurredAt)["text"],
              "KorvSet: Recovered alerts\nRig: Main\n3 alerts recovered while notifications were delayed. Open the "
              "Alert Center for the complete history.");
    // An empty name is not the same as a missing one: it reads "Untitled rule" and not "Device
    // offline". Without a scope there is no device to name, so the per-device example uses
    // "Example fixture".
    const json perDevice = {{"name", ""}, {"grouping", "perDevice"}, {"severity", "critical"}};
    EXPECT_EQ(previewWebhookMessage("discord", "opened", "Main", perDevice, kIsoUtc, kOccurredAt)["text"],
              "KorvSet: Alert opened\nRig: Main\n" + timeLine() + "\nCritical: Untitled rule\nAffected: Example fixture");
    // A per-device rule over listed devices names the first one not excluded, by its name when known.
    const auto names = [](const std::string& id) { return id == "rdm:7FF0:00000007" ? std::string("Spot 7") : std::string(); };
    // The first listed device is excluded, so the second is the one named. The lookup gives an
    // empty text for an id it does not know, and the rule on "rdm:2" below then shows the id
    // itself.
    const json listed = {{"name", "Hot"}, {"grouping", "perDevice"},
                         {"scope", {{"devices", {"rdm:1", "rdm:7FF0:00000007"}}, {"excluded", {"rdm:1"}}}}};
    EXPECT_EQ(previewWebhookMessage("slack", "opened", "Main", listed, nullptr, kOccurredAt, names)["text"],
              "KorvSet: Alert opened\nRig: Main\nWarning: Hot\nAffected: Spot 7");
    const json unnamed = {{"name", "Hot"}, {"grouping", "perDevice"}, {"scope", {{"devices", {"rdm:2"}}}}};
    EXPECT_EQ(previewWebhookMessage("slack", "opened", "Main", unnamed, nullptr, kOccurredAt, names)["text"],
              "KorvSet: Alert opened\nRig: Main\nWarning: Hot\nAffected: rdm:2");

    // The longest rule that is accepted, with 2000 bytes of notification text and a name of 200.
    // The refusal rows go one byte further, to 2001 and 201.
    const json longText = {{"notificationText", std::string(3000, 'x').substr(0, 2000)}, {"name", std::string(200, 'n')}};
    const std::string pushover = previewWebhookMessage("pushover", "opened", "Main", longText, nullptr, 0)["text"];
    // A generic receiver gets the payload and no message text, yet its preview still shows the
    // text, cut at 1800 bytes. Zabbix must give the same.
    const std::string generic = previewWebhookMessage("generic", "opened", "Main", longText, nullptr, 0)["text"];
    EXPECT_EQ(pushover.size(), 1024u);
    EXPECT_EQ(generic.size(), 1800u);
    EXPECT_EQ(previewWebhookMessage("zabbix", "opened", "Main", longText, nullptr, 0)["text"], generic);
    EXPECT_EQ(previewWebhookMessage("ntfy", "test", "M", defaults, nullptr, 0)["text"],
              "KorvSet: Test notification\nRig: M\nYour webhook destination is connected.");

    struct RefusalCase {
        const char* format;
        const char* event;
        json rule;
        const char* message;
    };
    // Event and format names are matched with their case. The row with both a long name and a long
    // notification text fixes the order of the checks: the notification text is tested first, so
    // its message wins.
    const std::vector<RefusalCase> refusals = {
        {"slack", "acknowledged", defaults, "Invalid preview event"},
        {"slack", "Opened", defaults, "Invalid preview event"},
        {"slack", "opened", {{"severity", "fatal"}}, "Invalid preview rule"},
        {"slack", "opened", {{"name", std::string(201, 'n')}}, "Invalid preview rule"},
        {"slack", "opened", {{"name", std::string(201, 'n')}, {"notificationText", std::string(2001, 't')}}, "Notification text is too long"},
        {"Slack", "opened", defaults, "Invalid webhook format"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.message);
        try {
            previewWebhookMessage(c.format, c.event, "Main", c.rule, nullptr, 0);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

} // namespace
