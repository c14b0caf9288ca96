#pragma once

// Runs straight-line PTX kernels on the host: the words the device would compute from the
// code nvcc emitted, rather than from a host twin. Only the few instructions of the weight
// converters and the loads, stores and moves around them are known; any other opcode,
// modifier, operand form or directive is refused with an exception, so device code that
// grows beyond them cannot pass unexecuted.

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv_ptx {

struct PtxError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An operand, decoded once when the module is read. Registers are numbered per kernel.
struct Operand {
  enum class Kind { Register, Vector, Immediate, Address, Param };
  Kind kind;
  std::vector<int> registers;  // one, or a vector's; an address's base
  int64_t value = 0;           // an immediate, an address's offset, a parameter's index
  std::string text;            // as written, spaces removed
};

struct Statement {
  std::string opcode;  // e.g. "fma.rn.f16x2"
  int handler;         // the interpreter's implementation of the opcode
  std::vector<Operand> operands;
  std::string text;  // for messages
};

struct Kernel {
  std::string name;
  std::vector<std::string> params;  // all .u64
  std::vector<std::string> registers;
  std::vector<Statement> body;
};

/// The .entry kernels of a module. Refuses what it cannot read.
std::map<std::string, Kernel> parse_module(std::string const& ptx);

/// Global memory as separate regions at made-up addresses; any access outside them throws.
class GlobalMemory {
 public:
  /// Maps a copy of the words and returns the region's address.
  uint64_t map(std::vector<uint32_t> const& words);
  std::vector<uint32_t> words(uint64_t address) const;
  uint32_t load_u32(uint64_t address) const;
  void store_u32(uint64_t address, uint32_t value);

 private:
  struct Region {
    uint64_t base;
    std::vector<uint32_t> words;
  };
  Region& region_of(uint64_t address, char const* access);
  Region const& region_of(uint64_t address, char const* access) const;
  std::vector<Region> regions_;
  uint64_t next_base_ = 0x10000000;
};

/// Runs the kernel for one thread with the given parameter values.
void run(Kernel const& kernel, std::vector<uint64_t> const& params, GlobalMemory& memory);

}  // namespace qv_ptx
