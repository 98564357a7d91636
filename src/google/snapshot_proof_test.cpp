/*
 * Pins the digest, the check against the manifest and the check of the stored rows, comparing
 * refusals by their exact sentence. The proof cases start from sales and a manifest that agree and
 * then change one thing, so that the refusal has one cause. The ledger cases write rows directly
 * into a temporary store and then call verify_local on a received list, which may differ from what
 * was stored.
 */
#include "google/snapshot_proof.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/crypto.hpp"
#include "ledger/store.hpp"
#include "testing/fixtures.hpp"

namespace mealtix {
namespace {

using namespace snapshot_proof;
using test_support::refusal;

TEST(SalesDigest, LengthPrefixedIdsAndRevisionsInCodeUnitOrder) {
    const Json rows = {{{"id", "b"}, {"googleRevision", "r2"}}, {{"id", "a"}, {"googleRevision", "r1"}}};
    // A field is hashed as its byte length, a colon and its text, so a with r1 gives 1:a2:r1. The
    // rows arrive as b, a and are hashed as a, b.
    EXPECT_EQ(crypto::sha256_hex("1:a2:r11:b2:r2"),
              "1c7f711bf0e1e4365e2bcb461ded0f0f24e3f060e91fbce1d32866641c6f1e2d");
    EXPECT_EQ(digest(rows), "1c7f711bf0e1e4365e2bcb461ded0f0f24e3f060e91fbce1d32866641c6f1e2d");

    // U+1F600 is a surrogate pair (D83D DE00) and so sorts before U+FF61, the reverse of
    // code point order; lengths count UTF-8 bytes and an absent revision is empty.
    const Json wide = {{{"id", "\uff61"}, {"googleRevision", "ж"}}, {{"id", "\U0001F600"}}};
    EXPECT_EQ(digest(wide), crypto::sha256_hex("4:\U0001F6000:3:\uff612:ж"));
    EXPECT_EQ(digest(Json::array()), crypto::sha256_hex(""));

    // A numeric id, a null revision and a row that is a bare string are refused alike; a revision
    // left out, as above, is not.
    for (const Json& bad : {Json{{{"id", 1}}}, Json{{{"id", "a"}, {"googleRevision", nullptr}}}, Json{"a"}})
        EXPECT_EQ(refusal([&] { digest(bad); }), "Липсва Google версия на покупка.") << bad;
}

// Without monthly the member is absent, while an empty string writes an empty one; neither form
// groups the row with another.
Json row(const char* id, const char* revision, const char* monthly = nullptr) {
    Json r = {{"id", id}, {"googleRevision", revision}};
    if (monthly) r["monthlyId"] = monthly;
    return r;
}

// sales must stay declared before result: members are initialised in that order and the manifest's
// digest is computed from sales. The four rows make three purchases: s1, the two m1 parts
// together, and s2, whose empty monthlyId groups it with nothing.
struct Received {
    Json sales = {row("s1", "r1"), row("m1-a", "r1", "m1"), row("m1-b", "r2", "m1"), row("s2", "r1", "")};
    Json result = {{"exportedAt", "2026-01-09T10:00:00Z"},
                   {"salesSpreadsheetId", "sheet-1"},
                   {"salesManifest",
                    {{"version", 1},
                     {"scope", "entire-exported-journal"},
                     {"sourceId", "sheet-1"},
                     {"count", 4},
                     {"logicalCount", 3},
                     {"digest", digest(sales)},
                     {"builtBy", "gateway"}}}};
};

// A null manifest and an absent one both give the unverified form, not a refusal.
TEST(SalesProof, UnverifiedWithoutManifest) {
    const Json proof = verify(Json::object(), {{"salesManifest", nullptr}}, Received().sales);
    EXPECT_EQ(json::storage(proof),
              R"({"state": "unverified", "message": "Копие получено · пълнотата не е потвърдена", "received": 4})");
    EXPECT_EQ(verify(Json::object(), Json::object(), Json::array())["received"], 0);
}

TEST(SalesProof, VerifiedCountsAMonthlyPurchaseOnce) {
    const Received r;
    const Json proof = verify({{"sales", "sheet-1"}}, r.result, r.sales);
    // The proof is the manifest with members appended, so an unknown one such as builtBy comes
    // through; comparing the stored text pins their order too.
    Json expected = r.result["salesManifest"];
    expected["state"] = "verified";
    expected["received"] = 4;
    expected["logicalReceived"] = 3;
    expected["exportedAt"] = "2026-01-09T10:00:00Z";
    EXPECT_EQ(json::storage(proof), json::storage(expected));
    Json no_time = r.result;
    no_time.erase("exportedAt");
    EXPECT_EQ(verify(Json::object(), no_time, r.sales)["exportedAt"], "");
}

TEST(SalesProof, Refusals) {
    const auto manifest = [](const char* key, Json value) {
        Received r;
        r.result["salesManifest"][key] = std::move(value);
        return r;
    };
    const auto result = [](const char* key, Json value) {
        Received r;
        r.result[key] = std::move(value);
        return r;
    };
    // The digest is recomputed over the blank revision, so it matches and the refusal must come
    // from the blank itself.
    Received unrevised;
    unrevised.sales[1]["googleRevision"] = "";
    unrevised.result["salesManifest"]["digest"] = digest(unrevised.sales);
    // Here the digest stays as it was, so revision r9 no longer agrees with it.
    Received changed;
    changed.sales[0]["googleRevision"] = "r9";
    const char* kScope = "Непознат обхват на Google проверката.";
    const char* kOther = "Google копието е от друг комплект.";
    const char* kIncomplete = "Непълно или променено Google копие. Последните проверени данни са запазени.";
    const struct {
        Received received;
        Json config;
        const char* message;
    } cases[] = {
        {result("salesManifest", "v1"), Json::object(), kScope},
        {manifest("version", true), Json::object(), kScope},
        {manifest("scope", "recent"), Json::object(), kScope},
        {result("salesSpreadsheetId", ""), Json::object(), kOther},
        {manifest("sourceId", "sheet-2"), Json::object(), kOther},
        {Received(), {{"sales", "sheet-2"}}, kOther},
        {manifest("count", 5), Json::object(), kIncomplete},
        {manifest("count", "4"), Json::object(), kIncomplete},
        {unrevised, Json::object(), kIncomplete},
        {changed, Json::object(), kIncomplete},
        {manifest("logicalCount", 4), Json::object(), "Месечните части не съответстват на Google копието."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal([&] { verify(c.config, c.received.result, c.received.sales); }), c.message)
            << json::storage(c.received.result);
}

// folder comes first so that it exists when the store opens its file, and it outlives the store,
// as members are destroyed in reverse order.
struct Ledger {
    test_support::TempFolder folder;
    Store s{folder.path / "tixel.sqlite"};

    // The id argument replaces the one in the body, so after this the Google id is left in
    // remoteId alone, if the body has one.
    void add(const std::string& id, Json body) {
        body["id"] = id;
        s.db.run("INSERT INTO sales(id, student, week, body, revision) VALUES (?, 'p1', ?, ?, 1)", id,
                 json::text_of(body, "week"), json::storage(body));
    }
};

Json days() {
    Json d = Json::array();
    for (int i = 0; i < 5; ++i) d.push_back({{"lunch", i == 0 ? "Обяд" : ""}, {"snack", false}});
    return d;
}

// A received row and the stored copy made of it.
Json google_row(const char* id, const char* revision = "r1") {
    return {{"id", id}, {"googleRevision", revision}, {"week", "2026-01-05"}, {"days", days()},
            {"total", 360}, {"status", "active"}, {"name", "Иван Петров"}};
}

Json copy_of(const Json& row) {
    Json body = row;
    body["remoteId"] = row["id"];
    body["source"] = "google-snapshot";
    body["readOnly"] = true;
    body["missing"] = false;
    return body;
}

TEST(VerifyLocal, EveryReceivedRowIsStoredAsItCame) {
    Ledger l;
    l.add("google-sale:g1", copy_of(google_row("g1")));
    // A transferred sale of this till is known by its remote id.
    Json transferred = google_row("g2");
    transferred["remoteId"] = "g2";
    transferred["source"] = "till-1";
    transferred["transferred"] = true;
    transferred["note"] = "Каса 1 \"първа\"\n";
    l.add("local-1", transferred);
    // Stored with its members in another order: still the same copy.
    Json reordered = Json::object();
    const Json g3 = copy_of(google_row("g3"));
    for (auto it = g3.rbegin(); it != g3.rend(); ++it) reordered[it.key()] = it.value();
    l.add("google-sale:g3", reordered);
    // Neither a missing copy nor an untransferred local sale counts, even under a used key.
    Json gone = copy_of(google_row("g1", "r0"));
    gone["missing"] = true;
    l.add("google-sale:old-g1", gone);
    l.add("g2", google_row("g2", "local"));

    const Json received = {google_row("g1"), google_row("g2"), google_row("g3")};
    EXPECT_NO_THROW(verify_local(l.s, received));
    // An empty list passes although the ledger holds copies: rows are looked up from the received
    // list, and stored ones that were not received are no error.
    EXPECT_NO_THROW(verify_local(l.s, Json::array()));

    const char* kNotStored = "Получените Google покупки не са записани изцяло местно.";
    const auto differing = [](const char* key, Json value) {
        Json r = google_row("g1");
        r[key] = std::move(value);
        return Json::array({r});
    };
    // The days are compared whole, so even an empty extra member in one day makes the row differ.
    Json extra_day_member = google_row("g1");
    extra_day_member["days"][0]["note"] = "";
    Json no_week = google_row("g1");
    no_week.erase("week");
    // Besides changed members this covers an unknown id, a missing week, a numeric id, and g1
    // received twice, which is refused although g1 is stored.
    for (const Json& bad : {Json{google_row("g4")}, differing("googleRevision", "r2"), differing("week", "2026-01-12"),
                            differing("total", 361), differing("status", "cancelled"), Json{extra_day_member},
                            Json{no_week}, Json{google_row("g1"), google_row("g1")}, Json{{{"id", 1}}}})
        EXPECT_EQ(refusal([&] { verify_local(l.s, bad); }), kNotStored) << bad;
    // Members that are not compared may differ.
    EXPECT_NO_THROW(verify_local(l.s, differing("name", "Друг")));
}

// The received list is empty, so the refusal comes from the ledger alone: a Google copy and a
// transferred sale both carry g1.
TEST(VerifyLocal, TwoLocalSalesUnderOneGoogleId) {
    Ledger l;
    l.add("google-sale:g1", copy_of(google_row("g1")));
    Json transferred = google_row("g1");
    transferred["remoteId"] = "g1";
    transferred["transferred"] = true;
    l.add("local-1", transferred);
    EXPECT_EQ(refusal([&] { verify_local(l.s, Json::array()); }), "Повторена местна Google покупка.");
}

}  // namespace
}  // namespace mealtix
