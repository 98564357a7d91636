/*
 * Brings Google's sales into the local ledger as read-only copies. prepare works the copies out on
 * a read snapshot and writes nothing; import_sales then writes them in one transaction, taking a
 * prepared row only while everything it was based on still holds and working it out again
 * otherwise. Both go through the same pupil lookup and the same work_out, so preparation is
 * optional and does not alter the result. Google copies that the rows no longer contain are kept
 * and marked missing.
 */
#include "google/google_sales.hpp"

#include <set>
#include <utility>

#include "google/reserve_transfers.hpp"
#include "ledger/pupils.hpp"
#include "ledger/store.hpp"

namespace mealtix::google_sales {

namespace {

using json::is_true;
using json::text_of;

// A year's rows name a few hundred pupils many times over.
class Pupils {
public:
    Pupils(Store& store, bool create) : store_(store), create_(create), index_(pupils::student_index(store)) {}
    const Json& of(const Json& row) {
        // A null entry means not resolved yet, so a lookup that threw or found nobody is tried
        // again. References into the map stay valid while other pupils are added.
        Json& pupil = resolved_[{text_of(row, "name"), text_of(row, "className")}];
        if (pupil.is_null()) pupil = pupils::resolve(store_, row["name"], row["className"], create_, &index_);
        return pupil;
    }

private:
    Store& store_;
    bool create_;
    pupils::Index index_;
    std::map<std::pair<std::string, std::string>, Json> resolved_;
};

// A sale already stored under its Google id keeps that id, so its copy is updated in place instead
// of getting a prefixed twin.
std::string local_id(const std::map<std::string, sales::StoredCopy>& stored, const std::string& remote) {
    return stored.contains(remote) ? remote : LOCAL_PREFIX + remote;
}

// The copy with the stored copy's revision, and whether that copy is already it; a
// changed one gets the next revision.
Prepared::Row work_out(const Json& row, const std::string& local, const Json& pupil,
                       const sales::StoredCopy* stored) {
    Prepared::Row out{true, local, pupil};
    Json copy = row;
    copy["id"] = local;
    copy["remoteId"] = row["id"];
    copy["student"] = pupil["id"];
    copy["grade"] = pupil["grade"];
    copy["letter"] = pupil["letter"];
    copy["source"] = SOURCE;
    // The stored revision is used for the comparison, so that the number itself is no difference.
    // With revision 4 stored, an equal copy stays at 4 and a changed one becomes 5; a new sale
    // starts at 1.
    copy["revision"] = stored ? stored->revision : 1;
    copy["readOnly"] = true;
    copy["missing"] = false;
    std::string text = json::storage(copy);
    if (stored) {
        // Equal texts settle it cheaply; only differing ones are parsed and compared by field.
        out.unchanged = text == stored->body || sales::same_fields(copy, json::parse_or_null(stored->body));
        // Copy and text stay empty here, so callers must test unchanged before using them.
        if (out.unchanged) return out;
        copy["revision"] = stored->revision + 1;
        text = json::storage(copy);
    }
    out.copy = std::move(copy);
    out.text = std::move(text);
    return out;
}

const sales::StoredCopy* find(const std::map<std::string, sales::StoredCopy>& stored, const std::string& id) {
    const auto it = stored.find(id);
    return it == stored.end() ? nullptr : &it->second;
}

// Two absent copies count as the same: the sale was not stored then and is not stored now.
bool same_copy(const sales::StoredCopy* a, const sales::StoredCopy* b) {
    if (!a || !b) return a == b;
    return a->revision == b->revision && a->body == b->body;
}

}  // namespace

Prepared prepare(Store& store, const Json& rows) {
    return store.read_snapshot([&] {
        Prepared out;
        out.stored = sales::copies(store);
        // Plans keep the position of their row; a skipped row leaves an unplanned entry, which the
        // import works out itself.
        out.rows.resize(rows.size());
        Pupils pupils(store, /*create=*/false);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const Json& row = rows[i];
            Json pupil;
            try {
                pupil = pupils.of(row);
            } catch (const std::exception&) {
                continue;  // the transaction refuses it with its own message
            }
            if (pupil.is_null()) continue;
            const std::string local = local_id(out.stored, row["id"].get<std::string>());
            out.rows[i] = work_out(row, local, pupil, find(out.stored, local));
        }
        return out;
    });
}

void import_sales(Store& store, const Json& rows, const Prepared* prepared) {
    store.atomic_write([&] {
        Pupils pupils(store, /*create=*/true);
        const auto stored = sales::copies(store);
        std::set<std::string> met;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const Json& row = rows[i];
            // A row bound here gets no copy and is not counted as met, so a Google copy stored for
            // it earlier is marked missing below.
            if (reserve::bind_import(store, row)) continue;
            const Json& pupil = pupils.of(row);
            const std::string local = local_id(stored, row["id"].get<std::string>());
            const sales::StoredCopy* now = find(stored, local);
            met.insert(local);

            const Prepared::Row* plan = prepared && i < prepared->rows.size() ? &prepared->rows[i] : nullptr;
            // A plan made from revision 3 carries revision 4. If the store has reached 4
            // meanwhile, using it would give two different copies the same number, so the plan is
            // dropped.
            const bool current = plan && plan->planned && plan->local == local && plan->pupil == pupil &&
                                 same_copy(find(prepared->stored, local), now);
            Prepared::Row fresh;
            if (!current) {
                fresh = work_out(row, local, pupil, now);
                plan = &fresh;
            }
            if (!plan->unchanged) sales::write_copy(store, plan->copy, plan->text);
        }

        for (const auto& [id, copy] : stored) {
            // With no rows at all, every stored Google copy reaches the marking below.
            if (met.contains(id)) continue;
            Json body = json::parse_or_null(copy.body);
            // Local sales are left alone, and a copy already marked is not written again.
            if (!body.is_object() || text_of(body, "source") != SOURCE || is_true(body, "missing")) continue;
            body["missing"] = true;
            sales::write_copy(store, body);
        }
    });
}

}  // namespace mealtix::google_sales
