/*
 * Splits a request's coupon text into dated coupon types and decides which bought type satisfies a
 * wanted one. The text nests two separators: " | " between days and " + " between the types of one
 * day. wanted() replaces two menu names while it splits, so matches() can compare names directly.
 */
#include "refunds/request_coupons.hpp"

#include <regex>
#include <set>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "ledger/sales.hpp"
#include "refunds/refund_requests.hpp"

namespace mealtix::request_coupons {

namespace {
const std::set<std::string> kSpecialLunches = {"Пържола", "Кюфте", "Кебапче"};
}  // namespace

std::vector<std::pair<std::string, std::string>> wanted(const std::string& coupon_text) {
    static const std::regex pattern(R"((\d{2})\.(\d{2})\.(\d{4})\s*→\s*(.+))");
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = coupon_text.find(" | ", from);
        const std::string part = coupon_text.substr(from, at == std::string::npos ? std::string::npos : at - from);
        std::smatch m;
        // The search may start anywhere in the part, so text before the date is passed over. An
        // empty coupon text forms one empty part and is refused here.
        if (!std::regex_search(part, m, pattern)) throw RuleError("Датите на заявлението не могат да се разчетат.");
        // Day, month and year are turned round: 02.03.2026 becomes 2026-03-02.
        const std::string date = m[3].str() + "-" + m[2].str() + "-" + m[1].str();
        clock::date(date);  // "Невалидна дата"
        const std::string rest = m[4].str();
        std::size_t piece_from = 0;
        while (true) {
            const std::size_t plus = rest.find(" + ", piece_from);
            std::string type = text::strip(
                rest.substr(piece_from, plus == std::string::npos ? std::string::npos : plus - piece_from));
            if (type == "Следобедна закуска") type = sales::kSnack;
            if (type == "Специален обяд") type = refund_requests::kSpecialGroup;
            out.emplace_back(date, type);
            if (plus == std::string::npos) break;
            piece_from = plus + 3;
        }
        if (at == std::string::npos) break;
        from = at + 3;
    }
    return out;
}

// The group rule works one way: a wanted group accepts a bought "Кюфте", but a wanted "Кюфте" is
// answered by "Кюфте" alone.
bool matches(const std::string& bought, const std::string& wanted) {
    return bought == wanted || (wanted == refund_requests::kSpecialGroup && kSpecialLunches.count(bought));
}

}  // namespace mealtix::request_coupons
