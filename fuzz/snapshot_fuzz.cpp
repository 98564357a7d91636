// The checks of a received snapshot: any JSON gives the checked lists or one of the
// checks' own refusals, never another failure. The input is the snapshot itself; its
// member "old" stands for the previously cached one.
#include <algorithm>
#include <set>
#include <string>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "google/google_returns.hpp"
#include "google/snapshot_proof.hpp"
#include "google/snapshot_validation.hpp"
#include "platform/platform_support.hpp"
#include "support.hpp"

using namespace mealtix;

namespace {

// A refusal is matched by its whole text, so a reworded or new message in a validator has to be
// entered here too. Otherwise checked() takes it for a broken property and aborts.
const std::set<std::string>& refusals() {
    static const std::set<std::string> texts = {
        // requests
        "Невалиден списък от Google.", "Невалидно заявление от Google.", "Нееднозначни ID от Google.",
        "Невалидно решение по заявление.",
        // records and plans
        "Невалиден отчет на връщанията от Google.", "Нееднозначен отчет на връщанията.",
        "Google не потвърди купоните и сумата.", "Невалидни проверени купони от Google.",
        "Сумата не съвпада с проверените купони.", "Невалиден статус на изплащане.", "Невалиден статус на анулиране.",
        "Невалидна история на анулирането.", "Невалидно прихващане.", "Невалидна сума за прихващане.",
        "Несъгласувано прихващане. Нужно е сверяване.",
        // sales
        "Невалидно копие на Google продажбите.", "Нееднозначни Google продажби.", "Невалидна покупка.",
        "Невалидна дата", "Невалидна седмица на покупката.", "Невалидни купони.", "Невалидно меню.",
        "Невалидна сума.", "Невалидни цени.", "Цените не съответстват на сумата на покупката.",
        // archive
        "Липсва поддържаният общ архив. Запазеното копие остава.", "Непълен общ архив. Запазеното копие остава.",
        "Невалиден общ архив.", "Непълен или остарял общ архив. Запазеното копие остава.",
        // shared registry
        "API не потвърди общия TEST регистър. Последното копие се запазва.", "Липсва ревизия на общия TEST регистър.",
        "Непълен общ TEST регистър.", "Нееднозначно хартиено връщане.", "Невалидна сума на хартиено връщане.",
        "Непроверени хартиени купони.", "Непроверено прекратяване на опит.", "Повторено прекратяване на опит.",
        "Липсва дата на операция.", "Непроверена часова зона.",
        // proof
        "Липсва Google версия на покупка.", "Непознат обхват на Google проверката.",
        "Google копието е от друг комплект.",
        "Непълно или променено Google копие. Последните проверени данни са запазени.",
        "Месечните части не съответстват на Google копието.",
    };
    return texts;
}

// Runs one group of checks and lets a listed refusal pass. The catch takes RuleError and nothing
// unrelated to it, so an exception of another type, such as a JSON type error, leaves the target
// and libFuzzer reports a crash.
template <class F>
void checked(F&& fn) {
    try {
        fn();
    } catch (const RuleError& e) {
        if (!refusals().count(e.what())) fuzz::broken(e.what());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Json snapshot;
    try {
        snapshot = json::parse(fuzz::bytes_of(data, size));
    } catch (const InputError&) {
        // Bytes that are not JSON end the run quietly, because the validators below take parsed
        // values.
        return 0;
    }
    const Json& old = json::member(snapshot, "old");

    // The checks stand in separate calls of checked(), so a refusal in one still lets the later
    // ones run on the same input.
    checked([&] {
        const Json rows = snapshot_validation::validate_requests(snapshot);
        // Reached when the list was accepted, since a refusal throws out of the lambda first. From
        // here on a row dropped or added silently is a failure.
        if (rows.size() != snapshot["requests"].size()) fuzz::broken("requests lost or added");
        for (const auto& row : rows) {
            const std::string remote = row["remoteId"].get<std::string>();
            // A remoteId of "7" must give the requestId "google:7", and an empty remoteId an empty
            // requestId rather than a bare "google:".
            if (row["source"] != "google" || row["requestId"] != (remote.empty() ? "" : "google:" + remote))
                fuzz::broken("request identity");
        }
    });
    checked([&] { google_returns::validate_records(json::member(snapshot, "records")); });
    checked([&] { snapshot_validation::validate_projection(snapshot, old); });
    checked([&] { snapshot_validation::validate_snapshot(snapshot, platform::fixed_env({})); });
    checked([&] { google_returns::financial_plan_matches(json::member(snapshot, "plan"), old); });

    const Json& sales = json::member(snapshot, "sales");
    checked([&] { snapshot_proof::verify(old, snapshot, sales); });
    checked([&] { snapshot_proof::digest(sales); });
    checked([&] {
        // An accepted list has to come back exactly as it was received. A refused one throws here,
        // so the reversal below works on accepted rows.
        if (snapshot_validation::validate_sales(sales) != sales) fuzz::broken("sales changed");
        // With distinct ids the digest does not depend on the order of the rows.
        Json reversed = sales;
        // Reversed in a copy, since sales refers into the snapshot itself. Rows A, B, C become C,
        // B, A and must give the same digest.
        std::reverse(reversed.begin(), reversed.end());
        if (snapshot_proof::digest(reversed) != snapshot_proof::digest(sales)) fuzz::broken("digest order");
    });
    return 0;
}
