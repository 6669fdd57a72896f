#include "quelix/core/bundled.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "quelix/core/bse_json.hpp"
#include "quelix/core/error.hpp"

// Written by the build: one entry per embedded document (its file name without
// ".json" and the bytes of its text), ended by an entry of null pointers.
struct QuelixBasisDocument {
  const char* name;
  const unsigned char* begin;
  const unsigned char* end;
};
extern "C" const QuelixBasisDocument quelix_basis_documents[];

namespace quelix::core {

namespace {

constexpr std::array<std::string_view, 25> kNames = {
    "sto-3g",
    "6-31g",
    "cc-pvdz",
    "cc-pvtz",
    "aug-cc-pvdz",
    "aug-cc-pvtz",
    "aug-cc-pvqz",
    "cc-pvdz-f12",
    "cc-pvdz-f12-optri",
    "def2-svp",
    "def2-tzvp",
    "def2-qzvp",
    "aug-cc-pvdz-pp",
    "aug-cc-pvtz-pp",
    "cc-pvdz-ri",
    "cc-pvtz-rifit",
    "aug-cc-pvdz-rifit",
    "aug-cc-pvtz-rifit",
    "aug-cc-pvqz-rifit",
    "def2-svp-rifit",
    "def2-tzvp-rifit",
    "def2-tzvpp-rifit",
    "def2-qzvp-rifit",
    "def2-qzvpp-rifit",
    "def2-universal-jkfit",
};

std::string ascii_lower(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The embedded document text of a built-in name.
std::string_view document_text(std::string_view name) {
  const QuelixBasisDocument* doc = quelix_basis_documents;
  while (doc->name != nullptr && name != doc->name) ++doc;
  QUELIX_ASSERT(doc->name != nullptr, fmt::format("built-in basis document {} is embedded", name));
  return {reinterpret_cast<const char*>(doc->begin), static_cast<std::size_t>(doc->end - doc->begin)};
}

}  // namespace

std::span<const std::string_view> bundled_names() { return kNames; }

BasisSet bundled(std::string_view name) {
  const std::string lower = ascii_lower(name);
  bool known = false;
  for (std::string_view candidate : kNames) known = known || candidate == lower;
  if (!known) throw QuelixError::basis(fmt::format("unknown bundled basis: {}", name));
  // The documents are part of the program, so each is parsed once per process: the
  // set-up of every run, free atom and fitted screen asks for its sets again.
  static std::mutex lock;
  static std::map<std::string, BasisSet, std::less<>> parsed;
  {
    const std::lock_guard<std::mutex> guard(lock);
    if (const auto it = parsed.find(lower); it != parsed.end()) return it->second;
  }
  BasisSet set = parse_bse_json(document_text(lower), lower);
  set.name = lower;
  const std::lock_guard<std::mutex> guard(lock);
  return parsed.try_emplace(lower, std::move(set)).first->second;
}

}  // namespace quelix::core
