/*
 * Reads PTX text into kernels with decoded operands, then executes one kernel for a single thread
 * against simulated global memory. parse_module strips comments and passes each body through
 * parse_body, parse_statement and decode_operand, which turn register names into indices and
 * opcodes into positions in kInstructions. run then walks the statements in order and calls each
 * one's handler on a Thread holding registers, parameters and memory. Parsing grows the kernel's
 * register list, so a kernel must be fully parsed before run sizes its register file. Unknown
 * syntax and opcodes throw PtxError while parsing; wrong operand kinds, unwritten registers and
 * unmapped addresses throw it while running.
 */
#include "cutlass_extensions/tests/ptx_interpreter.h"

#include <cctype>

#include "cutlass_extensions/tests/exact_half_arithmetic.h"

namespace qv_ptx {
namespace {

[[noreturn]] void refuse(std::string const& what) { throw PtxError(what); }

// At the end of s the rest is empty and does not match; an at beyond s.size() makes compare throw
// std::out_of_range.
bool starts_with(std::string const& s, size_t at, char const* prefix) {
  return s.compare(at, std::char_traits<char>::length(prefix), prefix) == 0;
}

// The newline that ends a // comment stays in the output, because parse_module skips header
// directives up to the next newline.
std::string strip_comments(std::string const& ptx) {
  std::string out;
  for (size_t i = 0; i < ptx.size();) {
    if (starts_with(ptx, i, "//")) {
      while (i < ptx.size() && ptx[i] != '\n') ++i;
    } else if (starts_with(ptx, i, "/*")) {
      size_t const end = ptx.find("*/", i + 2);
      if (end == std::string::npos) refuse("unterminated comment");
      i = end + 2;
    } else {
      out += ptx[i++];
    }
  }
  return out;
}

// Blank or empty input gives an empty string. The casts matter because std::isspace is undefined
// for negative char values.
std::string trim(std::string const& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Applied to each operand before decoding, so "[%rd3 + 4]" and "[%rd3+4]" decode alike.
std::string without_spaces(std::string const& s) {
  std::string out;
  for (char c : s) {
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  }
  return out;
}

// Needs '%' and at least one letter, digit or underscore, so a dotted name such as %tid.x is not
// accepted.
bool is_register_name(std::string const& s) {
  if (s.size() < 2 || s[0] != '%') return false;
  for (size_t i = 1; i < s.size(); ++i) {
    if (!std::isalnum(static_cast<unsigned char>(s[i])) && s[i] != '_') return false;
  }
  return true;
}

// Decimal or 0x hexadecimal, with an optional sign and U suffix, at most 32 bits; nothing else.
int64_t parse_immediate(std::string text) {
  // Kept whole for the messages, since text loses its sign and suffix below.
  std::string const written = text;
  bool negative = false;
  if (!text.empty() && text[0] == '-') {
    negative = true;
    text = text.substr(1);
  }
  if (!text.empty() && text.back() == 'U') text.pop_back();
  bool const hex = starts_with(text, 0, "0x") || starts_with(text, 0, "0X");
  std::string const digits = hex ? text.substr(2) : text;
  // Sixteen digits, even hexadecimal ones, fit in 64 bits, so the loop below cannot overflow
  // before the 32-bit check. A decimal with a leading zero is refused because PTX reads it as
  // octal.
  if (digits.empty() || digits.size() > 16 || (!hex && digits.size() > 1 && digits[0] == '0')) {
    refuse("immediate not interpreted: " + written);
  }
  uint64_t value = 0;
  for (char c : digits) {
    int digit = -1;
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digit = c - '0';
    } else if (hex && std::isxdigit(static_cast<unsigned char>(c))) {
      digit = std::tolower(c) - 'a' + 10;
    }
    if (digit < 0) refuse("immediate not interpreted: " + written);
    value = value * (hex ? 16 : 10) + uint64_t(digit);
  }
  // The limit applies to the magnitude, so results run from -0xFFFFFFFF to 0xFFFFFFFF, which is
  // why the return type is 64 bits wide.
  if (value > 0xFFFFFFFFull) refuse("immediate wider than 32 bits: " + written);
  return negative ? -int64_t(value) : int64_t(value);
}

// Numbers the kernel's registers as operands name them.
int register_index(Kernel& kernel, std::string const& name) {
  if (!is_register_name(name)) refuse("not a register: " + name);
  for (size_t i = 0; i < kernel.registers.size(); ++i) {
    if (kernel.registers[i] == name) return int(i);
  }
  // Indices follow first use as an operand. An index stays valid because names are only appended,
  // and the final length of this list is the size of the register file in run.
  kernel.registers.push_back(name);
  return int(kernel.registers.size() - 1);
}

// Expects text without spaces and picks the operand form from its first character. It may add new
// names to kernel.registers, so the order of decoding fixes the numbering.
Operand decode_operand(Kernel& kernel, std::string const& text) {
  // The kind starts as Immediate, so the last branch below sets only the value.
  Operand operand{Operand::Kind::Immediate, {}, 0, text};
  if (text.empty()) refuse("empty operand");
  if (text.front() == '{') {  // {%a,%b}
    if (text.back() != '}') refuse("operand not interpreted: " + text);
    operand.kind = Operand::Kind::Vector;
    // For "{%a,%b}" the first pass takes positions 1 to 2 and stops at the comma, the second takes
    // 4 to 5 and stops at the brace. The check for a closing brace guarantees that a delimiter is
    // found, and "{}" is refused because an empty name is no register.
    for (size_t at = 1; at < text.size();) {
      size_t const end = text.find_first_of(",}", at);
      operand.registers.push_back(register_index(kernel, text.substr(at, end - at)));
      at = end + 1;
    }
  } else if (text.front() == '[') {  // [%reg], [%reg+imm], [%reg-imm] or [param]
    if (text.back() != ']') refuse("operand not interpreted: " + text);
    std::string const inner = text.substr(1, text.size() - 2);
    // Parameters and addresses share the brackets, so declared parameter names are tried first;
    // anything else must begin with a register.
    for (size_t p = 0; p < kernel.params.size(); ++p) {
      if (kernel.params[p] == inner) {
        operand.kind = Operand::Kind::Param;
        operand.value = int64_t(p);
        return operand;
      }
    }
    operand.kind = Operand::Kind::Address;
    // Register names contain neither sign, so the first one ends the base. Without a sign, substr
    // takes the whole of inner and the offset stays 0.
    size_t const sign = inner.find_first_of("+-");
    operand.registers.push_back(register_index(kernel, inner.substr(0, sign)));
    if (sign != std::string::npos) {
      std::string offset = inner.substr(sign + 1);
      bool negative = inner[sign] == '-';
      // A second sign flips the first: "[%rd1+-8]" gives -8 and "[%rd1--8]" gives 8.
      if (!offset.empty() && offset[0] == '-') {
        negative = !negative;
        offset = offset.substr(1);
      }
      int64_t const value = parse_immediate(offset);
      operand.value = negative ? -value : value;
    }
  } else if (text.front() == '%') {
    operand.kind = Operand::Kind::Register;
    operand.registers.push_back(register_index(kernel, text));
  } else {
    operand.value = parse_immediate(text);
  }
  return operand;
}

// Declared ahead because its table needs the handlers, which are defined after the parser.
int handler_index(std::string const& opcode);

// Expects trimmed, non-empty text without the final semicolon, as parse_body supplies it; text[0]
// relies on that.
Statement parse_statement(Kernel& kernel, std::string const& text) {
  // A label has no semicolon of its own, so it arrives joined to the statement after it and the
  // colon gives it away.
  if (text.find(':') != std::string::npos) refuse("labels and branches are not interpreted: " + text);
  if (text[0] == '@') refuse("predicated instructions are not interpreted: " + text);
  Statement statement;
  statement.text = text;
  size_t at = 0;
  while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  statement.opcode = text.substr(0, at);
  // Resolving the opcode here refuses an unknown one even if it stands after ret and would never
  // run.
  statement.handler = handler_index(statement.opcode);
  if (statement.handler < 0)
    refuse(kernel.name + ": opcode not interpreted: " + statement.opcode + " in '" + text + "'");
  std::vector<std::string> raw;
  std::string operand;
  // Commas inside brackets or braces do not separate operands: "{%rs1, %rs2}, %r1" yields two, not
  // three.
  int depth = 0;
  for (char c : text.substr(at)) {
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') --depth;
    if (c == ',' && depth == 0) {
      raw.push_back(without_spaces(operand));
      operand.clear();
    } else {
      operand += c;
    }
  }
  // An instruction without operands, such as ret, leaves only blank text here and gets an empty
  // list.
  if (!trim(operand).empty()) raw.push_back(without_spaces(operand));
  for (std::string const& r : raw) {
    // decode_operand knows only the operand, so its message is rethrown with the kernel and the
    // whole statement.
    try {
      statement.operands.push_back(decode_operand(kernel, r));
    } catch (PtxError const& e) {
      refuse(kernel.name + ": " + e.what() + " in '" + text + "'");
    }
  }
  return statement;
}

// The body from just after its opening brace; returns the position after the closing one.
size_t parse_body(std::string const& ptx, size_t at, Kernel& kernel) {
  // The caller has consumed the opening brace, so depth starts at 1 and the body ends when it
  // returns to 0.
  int depth = 1;
  while (depth > 0) {
    while (at < ptx.size() && std::isspace(static_cast<unsigned char>(ptx[at]))) ++at;
    if (at >= ptx.size()) refuse("unterminated body of " + kernel.name);
    // Only a brace at the start of a statement counts as a scope; those of vector operands are
    // consumed with their statement up to the semicolon.
    if (ptx[at] == '{' || ptx[at] == '}') {  // scopes, e.g. around inline asm
      depth += ptx[at] == '{' ? 1 : -1;
      ++at;
      continue;
    }
    size_t const end = ptx.find(';', at);
    if (end == std::string::npos) refuse("statement without ';' in " + kernel.name);
    std::string const text = trim(ptx.substr(at, end - at));
    at = end + 1;
    if (text.empty()) refuse("empty statement in " + kernel.name);
    if (text[0] == '.') {
      // Register declarations only: no local, shared or constant data.
      if (!starts_with(text, 0, ".reg ")) refuse("directive not interpreted: " + text);
      // Declared types and counts are dropped, since register_index numbers names as operands use
      // them.
      continue;
    }
    kernel.body.push_back(parse_statement(kernel, text));
  }
  return at;
}

std::vector<std::string> parse_params(std::string const& list, std::string const& kernel) {
  std::vector<std::string> params;
  size_t at = 0;
  // The <= gives a trailing comma one more pass, where the empty parameter is refused. An empty
  // list also gets one pass and leaves through the break.
  while (at <= list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    std::string const param = trim(list.substr(at, end - at));
    at = end + 1;
    if (param.empty() && end == list.size() && params.empty()) break;
    char const* const prefix = ".param .u64 ";
    if (!starts_with(param, 0, prefix)) refuse("parameter of " + kernel + " not interpreted: " + param);
    params.push_back(trim(param.substr(std::char_traits<char>::length(prefix))));
  }
  return params;
}

// ---- execution ----

struct Thread {
  // The kernel, parameters and memory are borrowed and must outlive the thread; stores change the
  // caller's memory directly.
  Kernel const& kernel;
  std::vector<uint64_t> const& params;
  GlobalMemory& memory;
  // Indexed by the numbers in Operand::registers. Every register has a 64-bit slot, whatever width
  // its declaration gives.
  std::vector<uint64_t> registers;
  // Parallel to registers: tells a register holding 0 from one that was never set.
  std::vector<bool> written;
  // Set by run before each handler call; operand and fail dereference it.
  Statement const* statement = nullptr;

  [[noreturn]] void fail(std::string const& what) const {
    refuse(kernel.name + ": " + what + " in '" + statement->text + "'");
  }

  // Handlers call this first, because operand indexes the list without a bounds check.
  void expect_operands(size_t count) const {
    if (statement->operands.size() != count) fail("expected " + std::to_string(count) + " operands");
  }

  Operand const& operand(size_t i) const { return statement->operands[i]; }

  Operand const& operand_of_kind(size_t i, Operand::Kind kind, char const* expected) const {
    if (operand(i).kind != kind) fail(std::string("not ") + expected + ": " + operand(i).text);
    return operand(i);
  }

  // Refusing unwritten registers keeps the zeros that fill the register file from passing for
  // computed values.
  uint64_t read(int index) const {
    if (!written[index]) fail("register read before it is written: " + kernel.registers[index]);
    return registers[index];
  }

  void write(int index, uint64_t value) {
    registers[index] = value;
    written[index] = true;
  }

  uint64_t register_value(size_t i) const {
    return read(operand_of_kind(i, Operand::Kind::Register, "a register").registers[0]);
  }

  void write_register(size_t i, uint64_t value) {
    write(operand_of_kind(i, Operand::Kind::Register, "a register").registers[0], value);
  }

  // A register's low 32 bits or an immediate.
  uint32_t value32(size_t i) const {
    Operand const& o = operand(i);
    if (o.kind == Operand::Kind::Register) return uint32_t(read(o.registers[0]));
    // Negative immediates wrap to two's complement, so -1 becomes 0xFFFFFFFF.
    if (o.kind == Operand::Kind::Immediate) return uint32_t(o.value);
    fail("not a register or an immediate: " + o.text);
  }

  uint64_t global_address(size_t i) const {
    Operand const& o = operand_of_kind(i, Operand::Kind::Address, "an address");
    // Unsigned addition wraps, so an offset of -4 converted to uint64_t subtracts 4 from the base.
    return read(o.registers[0]) + uint64_t(o.value);
  }

  uint64_t param(size_t i) const {
    Operand const& o = operand_of_kind(i, Operand::Kind::Param, "a parameter");
    // The number of arguments is checked only when a parameter is read, so a missing value that no
    // statement loads goes unnoticed.
    if (size_t(o.value) >= params.size()) fail("no value given for " + o.text);
    return params[size_t(o.value)];
  }

  uint32_t load(uint64_t address) const {
    // GlobalMemory does not know the running statement, so fail adds it to the message.
    try {
      return memory.load_u32(address);
    } catch (PtxError const& e) {
      fail(e.what());
    }
  }

  void store(uint64_t address, uint32_t value) {
    try {
      memory.store_u32(address, value);
    } catch (PtxError const& e) {
      fail(e.what());
    }
  }
};

// prmt.b32 in its default mode: bytes 0..3 of a, then 4..7 of b; selector bit 3 replicates
// the chosen byte's sign.
uint32_t permute_bytes(uint32_t a, uint32_t b, uint32_t selector) {
  // Selector 0x7531 on a = 0x44332211 and b = 0x88776655 picks bytes 1, 3, 5 and 7, that is 0x22,
  // 0x44, 0x66 and 0x88 from the lowest lane up, giving 0x88664422.
  uint8_t const source[8] = {uint8_t(a), uint8_t(a >> 8), uint8_t(a >> 16), uint8_t(a >> 24),
                             uint8_t(b), uint8_t(b >> 8), uint8_t(b >> 16), uint8_t(b >> 24)};
  uint32_t result = 0;
  for (int lane = 0; lane < 4; ++lane) {
    uint32_t const nibble = (selector >> (4 * lane)) & 0xF;
    uint8_t byte = source[nibble & 7];
    // Nibble 9 selects byte 1 and spreads its top bit: 0x80 becomes 0xFF and 0x7F becomes 0x00.
    if (nibble & 8) byte = (byte & 0x80) ? 0xFF : 0x00;
    result |= uint32_t(byte) << (8 * lane);
  }
  return result;
}

// lop3.b32: each result bit is the table's entry at the index formed by the input bits.
uint32_t logic3(uint32_t a, uint32_t b, uint32_t c, uint32_t table) {
  uint32_t result = 0;
  for (int bit = 0; bit < 32; ++bit) {
    // Input a weighs 4, b 2 and c 1, so table 0x96 is a ^ b ^ c: for a = 1, b = 0, c = 1 the index
    // is 5, and bit 5 of 0x96 is 0.
    uint32_t const index = (((a >> bit) & 1) << 2) | (((b >> bit) & 1) << 1) | ((c >> bit) & 1);
    result |= ((table >> index) & 1) << bit;
  }
  return result;
}

// Computes the halves separately, so no carry or rounding passes from the low half into the high
// one.
template <typename Op>
uint32_t per_half(uint32_t a, uint32_t b, uint32_t c, Op op) {
  uint16_t const lo = op(uint16_t(a), uint16_t(b), uint16_t(c));
  uint16_t const hi = op(uint16_t(a >> 16), uint16_t(b >> 16), uint16_t(c >> 16));
  return uint32_t(lo) | (uint32_t(hi) << 16);
}

using Handler = void (*)(Thread&);

void load_param(Thread& t) {
  t.expect_operands(2);
  t.write_register(0, t.param(1));
}

// Global addresses are generic ones here.
void to_global(Thread& t) {
  t.expect_operands(2);
  t.write_register(0, t.register_value(1));
}

// The loaded word is zero-extended into the 64-bit slot.
void load_global(Thread& t) {
  t.expect_operands(2);
  t.write_register(0, t.load(t.global_address(1)));
}

// Operand 0 is the address here, not a destination register, and an immediate may be stored
// directly.
void store_global(Thread& t) {
  t.expect_operands(2);
  t.store(t.global_address(0), t.value32(1));
}

// Also the vector forms that split a word into two 16-bit registers and join them again.
void move(Thread& t) {
  t.expect_operands(2);
  Operand const& destination = t.operand(0);
  Operand const& source = t.operand(1);
  bool const split = destination.kind == Operand::Kind::Vector;
  bool const join = source.kind == Operand::Kind::Vector;
  // The first register takes the low half: 0x12345678 splits into 0x5678 and 0x1234. The join
  // below uses the same order.
  if (split && !join && destination.registers.size() == 2) {
    uint32_t const word = t.value32(1);
    t.write(destination.registers[0], word & 0xFFFFu);
    t.write(destination.registers[1], word >> 16);
  } else if (join && !split && source.registers.size() == 2) {
    uint64_t const lo = t.read(source.registers[0]), hi = t.read(source.registers[1]);
    t.write_register(0, (lo & 0xFFFFu) | ((hi & 0xFFFFu) << 16));
  } else if (!split && !join) {
    t.write_register(0, t.value32(1));
  } else {
    t.fail("vector move not interpreted");
  }
}

// Shifts of 32 or more give 0.
void shift_right(Thread& t) {
  t.expect_operands(3);
  uint32_t const shift = t.value32(2);
  // The test comes first because C++ leaves a 32-bit shift by 32 or more undefined.
  t.write_register(0, shift >= 32 ? 0u : t.value32(1) >> shift);
}

void permute(Thread& t) {
  t.expect_operands(4);
  t.write_register(0, permute_bytes(t.value32(1), t.value32(2), t.value32(3)));
}

void logic(Thread& t) {
  t.expect_operands(5);
  int64_t const table = t.operand_of_kind(4, Operand::Kind::Immediate, "an immediate").value;
  // Three input bits form eight indices, so the table has exactly eight bits.
  if (table < 0 || table > 255) t.fail("lookup table out of range");
  t.write_register(0, logic3(t.value32(1), t.value32(2), t.value32(3), uint32_t(table)));
}

void sub_halves(Thread& t) {
  t.expect_operands(3);
  t.write_register(0, per_half(t.value32(1), t.value32(2), 0,
                               [](uint16_t a, uint16_t b, uint16_t) { return exact_sub_half(a, b); }));
}

void fma_halves(Thread& t) {
  t.expect_operands(4);
  t.write_register(0, per_half(t.value32(1), t.value32(2), t.value32(3), exact_fma_half));
}

// Does nothing itself; run recognises this handler by its address and stops.
void ret(Thread& t) { t.expect_operands(0); }

struct Instruction {
  char const* opcode;
  Handler handler;
};

// Exact opcodes, modifiers included: a new modifier (.ftz, .sat, another rounding) is unknown.
Instruction const kInstructions[] = {
    {"ld.param.u64", load_param},
    {"cvta.to.global.u64", to_global},
    {"ld.global.u32", load_global},
    {"st.global.u32", store_global},
    {"mov.u32", move},
    {"mov.b32", move},
    {"shr.u32", shift_right},
    {"shr.b32", shift_right},
    {"prmt.b32", permute},
    {"lop3.b32", logic},
    {"sub.f16x2", sub_halves},
    {"sub.rn.f16x2", sub_halves},
    {"fma.rn.f16x2", fma_halves},
    {"ret", ret},
};

// Returns the position that Statement::handler stores, or -1. The whole opcode must match, never
// just a prefix.
int handler_index(std::string const& opcode) {
  for (size_t i = 0; i < std::size(kInstructions); ++i) {
    if (opcode == kInstructions[i].opcode) return int(i);
  }
  return -1;
}

}  // namespace

std::map<std::string, Kernel> parse_module(std::string const& source) {
  std::string const ptx = strip_comments(source);
  std::map<std::string, Kernel> kernels;
  size_t at = 0;
  while (true) {
    while (at < ptx.size() && std::isspace(static_cast<unsigned char>(ptx[at]))) ++at;
    if (at >= ptx.size()) break;
    if (starts_with(ptx, at, ".version") || starts_with(ptx, at, ".target") || starts_with(ptx, at, ".address_size")) {
      // Without a further newline, at becomes npos, which the bounds check above treats as the end
      // of the module.
      at = ptx.find('\n', at);
      continue;
    }
    if (starts_with(ptx, at, ".visible")) at += std::char_traits<char>::length(".visible");
    while (at < ptx.size() && std::isspace(static_cast<unsigned char>(ptx[at]))) ++at;
    if (!starts_with(ptx, at, ".entry ")) refuse("module text not interpreted: " + ptx.substr(at, 60));
    size_t const open = ptx.find('(', at);
    // A search starting from npos yields npos again, so the single test below covers a failure of
    // any of the three.
    size_t const close = ptx.find(')', open);
    size_t const body = ptx.find('{', close);
    if (open == std::string::npos || close == std::string::npos || body == std::string::npos ||
        !trim(ptx.substr(close + 1, body - close - 1)).empty()) {
      refuse("kernel header not interpreted: " + ptx.substr(at, 60));
    }
    Kernel kernel;
    // The 7 is the length of ".entry " with its space, matched above.
    kernel.name = trim(ptx.substr(at + 7, open - at - 7));
    kernel.params = parse_params(ptx.substr(open + 1, close - open - 1), kernel.name);
    at = parse_body(ptx, body + 1, kernel);
    // A separate copy for the key, so moving the kernel cannot disturb it.
    std::string const name = kernel.name;
    kernels.emplace(name, std::move(kernel));
  }
  return kernels;
}

void run(Kernel const& kernel, std::vector<uint64_t> const& params, GlobalMemory& memory) {
  Thread thread{kernel,
                params,
                memory,
                std::vector<uint64_t>(kernel.registers.size()),
                std::vector<bool>(kernel.registers.size()),
                nullptr};
  for (Statement const& statement : kernel.body) {
    thread.statement = &statement;
    kInstructions[statement.handler].handler(thread);
    // Statements after the first ret do not run. Reaching the end of the body without one is an
    // error.
    if (kInstructions[statement.handler].handler == ret) return;
  }
  refuse(kernel.name + ": body ends without ret");
}

uint64_t GlobalMemory::map(std::vector<uint32_t> const& words) {
  uint64_t const base = next_base_;
  next_base_ += 0x1000000;  // far apart: running off one region never lands in another
  // The region holds its own copy, so stores do not reach the caller's vector and results must be
  // fetched with words.
  regions_.push_back({base, words});
  return base;
}

// Checks only the first byte of the access. That suffices because regions are whole words and the
// address must be aligned: in a one-word region, base passes and base + 4 does not. An empty
// region matches no address.
GlobalMemory::Region const& GlobalMemory::region_of(uint64_t address, char const* access) const {
  for (Region const& region : regions_) {
    if (address >= region.base && address < region.base + 4 * region.words.size()) {
      if ((address - region.base) % 4 != 0) throw PtxError(std::string("misaligned ") + access);
      return region;
    }
  }
  throw PtxError(std::string(access) + " outside every mapped region");
}

GlobalMemory::Region& GlobalMemory::region_of(uint64_t address, char const* access) {
  // Reuses the const search; casting const away is valid because this overload runs on a non-const
  // object.
  return const_cast<Region&>(static_cast<GlobalMemory const&>(*this).region_of(address, access));
}

// Copies the whole region, even when address points into its middle.
std::vector<uint32_t> GlobalMemory::words(uint64_t address) const { return region_of(address, "read-back").words; }

uint32_t GlobalMemory::load_u32(uint64_t address) const {
  Region const& region = region_of(address, "load");
  return region.words[(address - region.base) / 4];
}

void GlobalMemory::store_u32(uint64_t address, uint32_t value) {
  Region& region = region_of(address, "store");
  region.words[(address - region.base) / 4] = value;
}

}  // namespace qv_ptx
