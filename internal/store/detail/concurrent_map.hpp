#pragma once
// A hash map split into independently locked shards: operations on keys in
// different shards never wait for each other, and every lock is held only for
// the map access itself. A bounded map keeps at most about maxEntries entries (spread
// over the shards): a new key in a full shard first evicts the entry with the earliest
// ExpiresAt, which values must carry.

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace store::detail {

template <class V, std::size_t kShards = 64>
class ConcurrentMap {
  public:
    // maxEntries 0: unbounded.
    explicit ConcurrentMap(std::size_t maxEntries = 0)
        : perShard_(maxEntries == 0 ? 0 : std::max<std::size_t>(1, (maxEntries + kShards - 1) / kShards)) {}

    std::optional<V> Load(std::string_view key) const {
        const Shard& s = shard(key);
        std::shared_lock lock(s.mu);
        auto it = s.map.find(std::string(key));
        if (it == s.map.end()) return std::nullopt;
        return it->second;
    }

    void Store(std::string key, V value) {
        Shard& s = shard(key);
        std::unique_lock lock(s.mu);
        if (!s.map.contains(key)) makeRoom(s);
        s.map.insert_or_assign(std::move(key), std::move(value));
    }

    void Delete(std::string_view key) {
        Shard& s = shard(key);
        std::unique_lock lock(s.mu);
        s.map.erase(std::string(key));
    }

    // Removes the entry of `key` if `pred` holds for it; the test and the removal are one step.
    bool DeleteIf(std::string_view key, const std::function<bool(const V&)>& pred) {
        Shard& s = shard(key);
        std::unique_lock lock(s.mu);
        auto it = s.map.find(std::string(key));
        if (it == s.map.end() || !pred(it->second)) return false;
        s.map.erase(it);
        return true;
    }

    // Runs `fn` on the entry of `key` (null when absent) while no one else can touch it.
    // `fn` may create the entry by assigning to the optional it is given; it must be quick.
    template <class R>
    R Update(const std::string& key, const std::function<R(std::optional<V>&)>& fn) {
        Shard& s = shard(key);
        std::unique_lock lock(s.mu);
        auto it = s.map.find(key);
        std::optional<V> slot;
        if (it != s.map.end()) slot = std::move(it->second);
        R result = fn(slot);
        if (slot) {
            if (it != s.map.end()) {
                it->second = std::move(*slot);
            } else {
                makeRoom(s);
                s.map.emplace(key, std::move(*slot));
            }
        } else if (it != s.map.end()) {
            s.map.erase(it);
        }
        return result;
    }

    // Removes every entry for which `pred` holds, one shard at a time, so a walk
    // never stops the whole map and tolerates changes made meanwhile.
    std::size_t DeleteWhere(const std::function<bool(const V&)>& pred) {
        std::size_t removed = 0;
        for (Shard& s : shards_) {
            std::unique_lock lock(s.mu);
            removed += std::erase_if(s.map, [&](const auto& kv) { return pred(kv.second); });
        }
        return removed;
    }

    std::size_t Size() const {
        std::size_t n = 0;
        for (const Shard& s : shards_) {
            std::shared_lock lock(s.mu);
            n += s.map.size();
        }
        return n;
    }

  private:
    struct Shard {
        mutable std::shared_mutex mu;
        std::unordered_map<std::string, V> map;
    };
    // Called with the shard locked, before a new key goes in.
    void makeRoom(Shard& s) {
        if (perShard_ == 0 || s.map.size() < perShard_) return;
        s.map.erase(std::min_element(s.map.begin(), s.map.end(), [](const auto& a, const auto& b) {
            return a.second.ExpiresAt < b.second.ExpiresAt;
        }));
    }
    Shard& shard(std::string_view key) { return shards_[std::hash<std::string_view>{}(key) % kShards]; }
    const Shard& shard(std::string_view key) const { return shards_[std::hash<std::string_view>{}(key) % kShards]; }
    std::size_t perShard_;
    std::array<Shard, kShards> shards_;
};

}  // namespace store::detail
