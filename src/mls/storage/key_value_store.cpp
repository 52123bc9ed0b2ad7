/*
 * Keeps the store's map behind a shared_mutex: readers take shared locks and writers take unique
 * ones. Every value is wiped before its memory is released or overwritten. Also builds record
 * keys: JsonKey collects parts as JSON text, and record_key appends that text and two version
 * bytes to the label.
 */
#include "mls/storage/key_value_store.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

namespace quendrel::mls {

bool BytesLess::operator()(const Bytes& a, const Bytes& b) const noexcept {
  size_t n = std::min(a.size(), b.size());
  // memcmp is skipped when n is 0, since an empty vector's data() may be null.
  int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  return c < 0 || (c == 0 && a.size() < b.size());
}

std::optional<Bytes> KeyValueStore::get(ByteView key) const {
  std::shared_lock lock(mu_);
  // BytesLess compares only Bytes, so the view is copied into a key for the lookup.
  auto it = entries_.find(Bytes(key.begin(), key.end()));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

namespace {
// Records hold private keys and epoch secrets: a value leaves the store
// only wiped, whether overwritten, erased, replaced or destroyed.
void wipe_value(Bytes& value) noexcept { secure_wipe(value.data(), value.size()); }
}  // namespace

KeyValueStore::~KeyValueStore() {
  for (auto& [key, value] : entries_) wipe_value(value);
}

void KeyValueStore::put(Bytes key, Bytes value) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    entries_.emplace(std::move(key), std::move(value));
    return;
  }
  wipe_value(it->second);
  // The old value is wiped first, because the move assignment may free its buffer.
  it->second = std::move(value);
}

void KeyValueStore::erase(ByteView key) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(Bytes(key.begin(), key.end()));
  if (it == entries_.end()) return;
  wipe_value(it->second);
  entries_.erase(it);
}

KeyValueStore::Map KeyValueStore::snapshot() const {
  std::shared_lock lock(mu_);
  return entries_;
}

void KeyValueStore::replace(Map entries) {
  std::unique_lock lock(mu_);
  // Old values are wiped before the map that holds them is destroyed by the assignment.
  for (auto& [key, value] : entries_) wipe_value(value);
  entries_ = std::move(entries);
}

size_t KeyValueStore::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

JsonKey& JsonKey::bytes(ByteView v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ',';
    s += std::to_string(v[i]);
  }
  s += ']';
  parts_.push_back(std::move(s));
  return *this;
}

JsonKey& JsonKey::number(uint64_t v) {
  parts_.push_back(std::to_string(v));
  return *this;
}

std::string JsonKey::text() const {
  // number(7) alone gives "7", while bytes({1,2}) followed by number(3) gives "[[1,2],3]".
  if (parts_.size() == 1) return parts_[0];
  std::string s = "[";
  for (size_t i = 0; i < parts_.size(); ++i) {
    if (i) s += ',';
    s += parts_[i];
  }
  s += ']';
  return s;
}

Bytes record_key(std::string_view label, const JsonKey& key) {
  std::string json = key.text();
  Bytes out;
  out.reserve(label.size() + json.size() + 2);
  append(out, as_bytes(label));
  append(out, as_bytes(json));
  // The two bytes are the format version 1, written big-endian.
  out.push_back(0x00);
  out.push_back(0x01);
  return out;
}

Bytes record_key(std::string_view label, ByteView key) {
  return record_key(label, JsonKey().bytes(key));
}

}  // namespace quendrel::mls
