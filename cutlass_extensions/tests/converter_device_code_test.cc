// The weight converters' device code, executed: the PTX that nvcc emits for each target
// architecture runs in a PTX interpreter and must give the host twins' words, on edge and
// random inputs. The device branches (prmt, lop3, sub.f16x2, fma.rn.f16x2 as inline asm)
// are otherwise never executed by any test.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cutlass_extensions/tests/converter_entry_points.h"
#include "cutlass_extensions/tests/exact_half_arithmetic.h"
#include "cutlass_extensions/tests/ptx_interpreter.h"

namespace {

using Words = std::vector<uint32_t>;

enum class InputKind { Permute, Logic, Halves, Int8Words, Int4Words };

struct Entry {
  char const* name;
  int in_words;
  int out_words;
  InputKind kind;
  void (*host_twin)(uint32_t const*, uint32_t*);
};

Entry const kEntries[] = {
#define QV_CONVERTER_ENTRY(name, in_words, out_words, kind) \
  {#name, in_words, out_words, InputKind::kind, qv_converter_entry::name},
#include "cutlass_extensions/tests/converter_entry_points.def"
#undef QV_CONVERTER_ENTRY
};

// ---- inputs ----

struct Random {
  std::mt19937 engine;
  uint32_t operator()() { return uint32_t(engine()); }
};

// Signed zeros, subnormals, the normal range's ends, infinities, NaNs and the converters'
// own constants.
uint16_t const kEdgeHalves[] = {0x0000, 0x8000, 0x0001, 0x8001, 0x03FF, 0x83FF, 0x0400, 0x3BFF,
                                0x3C00, 0xBC00, 0x3C01, 0x7BFF, 0xFBFF, 0x7C00, 0xFC00, 0x7E00,
                                0x7C01, 0xFFFF, 0x6400, 0x6408, 0x6480, 0x2C00, 0xD480};
int const kEdgeCount = sizeof(kEdgeHalves) / sizeof(kEdgeHalves[0]);

constexpr int kRandomInputs = 4096;

// Every operand combination of edge halves in the low halves, and in the high halves in
// another order; then random words.
std::vector<Words> half_inputs(int operands, Random& rng) {
  std::vector<Words> inputs;
  int combinations = 1;
  for (int i = 0; i < operands; ++i) combinations *= kEdgeCount;
  for (int n = 0; n < combinations; ++n) {
    Words words(operands);
    for (int i = 0, lo = n, hi = combinations - 1 - n; i < operands; ++i, lo /= kEdgeCount, hi /= kEdgeCount) {
      words[i] = kEdgeHalves[lo % kEdgeCount] | (uint32_t(kEdgeHalves[hi % kEdgeCount]) << 16);
    }
    inputs.push_back(words);
  }
  for (int n = 0; n < kRandomInputs; ++n) {
    Words words(operands);
    for (uint32_t& w : words) w = rng();
    inputs.push_back(words);
  }
  return inputs;
}

// Every selector nibble in every lane (sign replication included), random selectors with
// stray upper bits, over bytes that differ in every position and sign.
std::vector<Words> permute_inputs(Random& rng) {
  std::vector<Words> inputs;
  for (int lane = 0; lane < 4; ++lane) {
    for (uint32_t nibble = 0; nibble < 16; ++nibble) {
      uint32_t const selector = (rng() & ~(0xFu << (4 * lane))) | (nibble << (4 * lane));
      inputs.push_back({0xF3827160u, 0x7BEAD9C8u, selector});
      inputs.push_back({rng(), rng(), selector});
    }
  }
  for (int n = 0; n < kRandomInputs; ++n) inputs.push_back({rng(), rng(), rng()});
  return inputs;
}

// The three columns of a truth table give the whole table back; then random words.
std::vector<Words> logic_inputs(Random& rng) {
  std::vector<Words> inputs = {{0xF0F0F0F0u, 0xCCCCCCCCu, 0xAAAAAAAAu}, {0, 0, 0}, {~0u, ~0u, ~0u}};
  for (int n = 0; n < kRandomInputs; ++n) inputs.push_back({rng(), rng(), rng()});
  return inputs;
}

// Every field value (a byte or a nibble) in every position of a word, the rest random; the
// words of all-equal fields; random words. Fragments take consecutive words.
std::vector<Words> stored_word_inputs(int field_bits, int words_per_input, Random& rng) {
  Words words = {0u, ~0u, 0x80808080u, 0x7F7F7F7Fu, 0x88888888u, 0x77777777u};
  uint32_t const field_mask = (1u << field_bits) - 1;
  for (int position = 0; position < 32 / field_bits; ++position) {
    for (uint32_t value = 0; value <= field_mask; ++value) {
      int const shift = position * field_bits;
      words.push_back((rng() & ~(field_mask << shift)) | (value << shift));
    }
  }
  for (int n = 0; n < kRandomInputs; ++n) words.push_back(rng());
  while (words.size() % words_per_input != 0) words.push_back(rng());
  std::vector<Words> inputs;
  for (size_t i = 0; i < words.size(); i += words_per_input) {
    inputs.emplace_back(words.begin() + i, words.begin() + i + words_per_input);
  }
  return inputs;
}

std::vector<Words> inputs_for(Entry const& entry) {
  Random rng{std::mt19937(0x5EED0000u + entry.in_words)};
  switch (entry.kind) {
    case InputKind::Permute:
      return permute_inputs(rng);
    case InputKind::Logic:
      return logic_inputs(rng);
    case InputKind::Halves:
      return half_inputs(entry.in_words, rng);
    case InputKind::Int8Words:
      return stored_word_inputs(8, entry.in_words, rng);
    case InputKind::Int4Words:
      return stored_word_inputs(4, entry.in_words, rng);
  }
  return {};
}

// ---- comparison ----

// Packed halves are equal as bits, or both NaN: the instruction set fixes no NaN payload.
bool same_words(Entry const& entry, uint32_t device, uint32_t host) {
  if (device == host) return true;
  if (entry.kind != InputKind::Halves) return false;
  for (int shift : {0, 16}) {
    uint16_t const d = uint16_t(device >> shift), h = uint16_t(host >> shift);
    if (d != h && !(qv_ptx::half_is_nan(d) && qv_ptx::half_is_nan(h))) return false;
  }
  return true;
}

std::string hex_words(Words const& words) {
  std::ostringstream out;
  out << std::hex;
  for (uint32_t w : words) out << " 0x" << w;
  return out.str();
}

std::string read_file(std::string const& path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot read " + path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The modules built for every architecture: "sm80=/path/to.ptx;sm90=...".
std::vector<std::pair<std::string, std::string>> ptx_modules() {
  std::vector<std::pair<std::string, std::string>> modules;
  std::stringstream list(QV_CONVERTER_PTX_MODULES);
  std::string item;
  while (std::getline(list, item, ';')) {
    size_t const equals = item.find('=');
    modules.emplace_back(item.substr(0, equals), item.substr(equals + 1));
  }
  return modules;
}

// Runs the entry's kernel on each input; "" if the words always match the host twin's.
std::string differences_from_host_twin(qv_ptx::Kernel const& kernel, Entry const& entry) {
  std::vector<Words> const inputs = inputs_for(entry);
  int mismatches = 0;
  std::string first;
  for (Words const& in : inputs) {
    Words const poison(entry.out_words, 0xDEADBEEFu);
    qv_ptx::GlobalMemory memory;
    uint64_t const in_address = memory.map(in);
    uint64_t const out_address = memory.map(poison);
    try {
      qv_ptx::run(kernel, {in_address, out_address}, memory);
    } catch (qv_ptx::PtxError const& e) {
      return std::string("not interpreted: ") + e.what();
    }
    Words const device = memory.words(out_address);
    Words host = poison;
    entry.host_twin(in.data(), host.data());
    for (int i = 0; i < entry.out_words; ++i) {
      if (!same_words(entry, device[i], host[i])) {
        if (mismatches++ == 0)
          first = "in" + hex_words(in) + ": device" + hex_words(device) + ", host" + hex_words(host);
        break;
      }
    }
  }
  if (mismatches == 0) return "";
  return std::to_string(mismatches) + " of " + std::to_string(inputs.size()) + " inputs differ; first " + first;
}

class ConverterDeviceCode : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(ConverterDeviceCode, EveryEntryGivesTheHostTwinsWords) {
  std::map<std::string, qv_ptx::Kernel> kernels;
  try {
    kernels = qv_ptx::parse_module(read_file(GetParam().second));
  } catch (qv_ptx::PtxError const& e) {
    FAIL() << "module not interpreted: " << e.what();
  }
  EXPECT_EQ(kernels.size(), std::size(kEntries)) << "kernels in the module that no entry names";
  for (Entry const& entry : kEntries) {
    auto const kernel = kernels.find(entry.name);
    if (kernel == kernels.end()) {
      ADD_FAILURE() << entry.name << ": no kernel in the module";
      continue;
    }
    EXPECT_EQ(differences_from_host_twin(kernel->second, entry), "") << entry.name;
  }
}

// The twins of fma.rn.f16x2 round once, as the device does: rounding a float sum to fp16
// would round twice and miss by one unit where the product lands next to a tie (the first
// row), which random words rarely hit and small addends often do.
TEST(HostTwins, FusedMultiplyAddRoundsOnce) {
  Random rng{std::mt19937(0xF3A0u)};
  std::vector<Words> triples = {{0x4200u, 0x3556u, 0x0001u}, {0x3556u, 0x4200u, 0x8001u}};
  for (int n = 0; n < (1 << 18); ++n) {
    uint32_t const c = (n & 1) ? rng() : (rng() & 0x83FF83FFu);  // subnormal addends
    triples.push_back({rng(), rng(), c});
  }
  for (char const* name : {"fma_f16x2_word", "gemv_fma2_word"}) {
    Entry const* entry = nullptr;
    for (Entry const& e : kEntries) {
      if (std::string(e.name) == name) entry = &e;
    }
    ASSERT_NE(entry, nullptr) << name;
    int mismatches = 0;
    std::string first;
    for (Words const& in : triples) {
      uint32_t host = 0;
      entry->host_twin(in.data(), &host);
      uint32_t exact = 0;
      for (int shift : {0, 16}) {
        exact |= uint32_t(qv_ptx::exact_fma_half(uint16_t(in[0] >> shift), uint16_t(in[1] >> shift),
                                                 uint16_t(in[2] >> shift)))
                 << shift;
      }
      if (!same_words(*entry, host, exact) && mismatches++ == 0) {
        first = "in" + hex_words(in) + ": host" + hex_words({host}) + ", exact" + hex_words({exact});
      }
    }
    EXPECT_EQ(mismatches, 0) << name << ": first " << first;
  }
}

INSTANTIATE_TEST_SUITE_P(Architectures, ConverterDeviceCode, ::testing::ValuesIn(ptx_modules()),
                         [](auto const& info) { return info.param.first; });

}  // namespace
