// The game's shaders, rewritten word by word. Every table is indexed by result id;
// a module naming an id at or above its own bound is damaged (or modded badly) and
// goes to the driver as it came.
//
// Index: scan | copy with rewrites | texture-size division | NonUniform | entry
#include "vk/spirv_fix.h"

#include "vk/device.h"

#include "log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace {

enum : uint32_t {
    OpExtension = 10,
    OpExtInst = 12,
    OpEntryPoint = 15,
    OpCapability = 17,
    OpTypeArray = 28,
    OpTypeStruct = 30,
    OpTypePointer = 32,
    OpConstant = 43,
    OpFunction = 54,
    OpVariable = 59,
    OpLoad = 61,
    OpStore = 62,
    OpAccessChain = 65,
    OpInBoundsAccessChain = 66,
    OpDecorate = 71,
    OpMemberDecorate = 72,
    OpFirstValue = 79,
    OpImageQuerySizeLod = 103,
    OpConvertSToF = 111,
    OpFDiv = 136,
    OpVectorTimesScalar = 142,
    OpLoopMerge = 246,
    OpSelectionMerge = 247,
    OpLabel = 248,
    OpBranchConditional = 250,
    OpSwitch = 251,
};
enum : uint32_t {
    DecRowMajor = 4,
    DecColMajor = 5,
    DecArrayStride = 6,
    DecMatrixStride = 7,
    DecLocation = 30,
    DecIndex = 32,
    DecNonUniform = 5300,
};
constexpr uint32_t kUniform = 2, kOutput = 3, kFragment = 4;
constexpr uint32_t kCapShaderNonUniform = 5301, kCapUboArrayNonUniform = 5306;

// An instruction's first word holds its length in words, that word included, in the upper half and
// its opcode in the lower: head(4, OpDecorate) is 0x00040047 and splits back into 4 and 71.
inline uint32_t op_of(uint32_t w) { return w & 0xFFFF; }
inline uint32_t count_of(uint32_t w) { return w >> 16; }
inline uint32_t head(uint32_t count, uint32_t op) { return count << 16 | op; }

// Walks instructions from word 5; stops at a zero word count or one past the end.
template <typename F> void walk(const uint32_t *code, uint64_t n, F &&f) {
    for (uint64_t at = 5; at < n;) {
        uint32_t wc = count_of(code[at]);
        if (wc == 0 || at + wc > n) return;
        if (!f(at, op_of(code[at]), wc)) return;
        at += wc;
    }
}

// One slot for each id, filled by scan before copy reads it. `op` stays 0 unless the id is an
// array or structure type, and only then does `pos` mean anything; `output` instead marks a
// variable in the Output storage class.
struct TypeEntry {
    uint32_t op = 0;
    uint32_t pos = 0;
    uint8_t has_stride = 0;
    uint8_t output = 0;
};

struct Fixer {
    const uint32_t *in;
    uint64_t n;
    uint32_t bound;
    bool bad = false; // an id at or above the bound
    bool fragment = false;
    int changes = 0;
    std::vector<TypeEntry> types;
    std::vector<std::pair<uint32_t, uint32_t>> laid_out; // (struct, member) with Row/ColMajor
    std::vector<uint32_t> out;

    bool id_ok(uint32_t id) {
        if (id < bound) return true;
        bad = true;
        return false;
    }

    // ---- Scan ----------------------------------------------------------------------------

    void scan() {
        walk(in, n, [&](uint64_t at, uint32_t op, uint32_t wc) {
            const uint32_t *w = in + at;
            // Types and decorations end where the first function begins. The pass must finish
            // before copy starts, because a module puts decorations ahead of the types they name,
            // so copy can't learn a member's type in passing.
            if (op == OpFunction) return false;
            if (op == OpEntryPoint && wc >= 2 && w[1] == kFragment) fragment = true;
            if ((op == OpTypeArray || op == OpTypeStruct) && wc >= 2 && id_ok(w[1])) {
                types[w[1]].op = op;
                types[w[1]].pos = (uint32_t)at;
            }
            if (op == OpVariable && wc >= 4 && w[3] == kOutput && id_ok(w[2])) types[w[2]].output = 1;
            if (op == OpDecorate && wc >= 4 && w[2] == DecArrayStride && id_ok(w[1])) types[w[1]].has_stride = 1;
            if (op == OpMemberDecorate && wc >= 4 && (w[3] == DecRowMajor || w[3] == DecColMajor))
                laid_out.push_back({w[1], w[2]});
            return !bad;
        });
    }

    // ---- Copy with rewrites --------------------------------------------------------------

    // The type of member `member` of the recorded structure `s`, 0 when none.
    uint32_t member_type(uint32_t s, uint32_t member) {
        // Members start at word 2, after the head and the structure's own id, so a three-member
        // structure is 5 words long: member 2 is word 4, and member 3 yields 0. scan recorded only
        // instructions of at least 2 words, which keeps wc - 2 from wrapping.
        const uint32_t *st = in + types[s].pos;
        uint32_t wc = count_of(st[0]);
        return member < wc - 2 ? st[member + 2] : 0;
    }

    void copy() {
        out.insert(out.end(), in, in + 5);
        bool in_decls = true;
        uint64_t at = 5;
        while (at < n && !bad) {
            const uint32_t *w = in + at;
            uint32_t wc = count_of(w[0]), op = op_of(w[0]);
            if (wc == 0 || at + wc > n) break;
            if (op == OpFunction) in_decls = false;
            at += wc;
            if (in_decls && op == OpMemberDecorate && wc >= 5 && id_ok(w[1]) && types[w[1]].op == OpTypeStruct) {
                uint32_t type = member_type(w[1], w[2]);
                if (w[3] == DecArrayStride) {
                    // Counted even when no new decoration follows: dropping the member's one
                    // already makes the output differ.
                    changes++;
                    // Several members can share one array type, so has_stride lets the first of
                    // them decorate it and keeps later ones, or a stride the module had already,
                    // from decorating it twice.
                    if (id_ok(type) && types[type].op == OpTypeArray && !types[type].has_stride) {
                        out.insert(out.end(), {head(4, OpDecorate), type, DecArrayStride, w[4]});
                        types[type].has_stride = 1;
                    }
                    continue;
                }
                if (w[3] == DecMatrixStride &&
                    std::find(laid_out.begin(), laid_out.end(), std::make_pair(w[1], w[2])) == laid_out.end()) {
                    out.insert(out.end(), {head(4, OpMemberDecorate), w[1], w[2], DecColMajor});
                    changes++;
                }
            } else if (in_decls && fragment && op == OpDecorate && wc >= 4 && w[2] == DecLocation && w[3] == 1 &&
                       id_ok(w[1]) && types[w[1]].output) {
                out.insert(out.end(), {head(4, OpDecorate), w[1], DecLocation, 0, head(4, OpDecorate), w[1], DecIndex, 1});
                changes++;
                continue;
            }
            out.insert(out.end(), w, w + wc);
        }
        out.insert(out.end(), in + at, in + n); // what follows a broken instruction, as it was
    }

    // ---- Texture-size division -----------------------------------------------------------

    std::vector<uint32_t> def; // word position of each id's definition, 0 when none

    uint32_t def_op(uint32_t id) { return id < bound && def[id] ? op_of(out[def[id]]) : 0; }

    // Searches depth first through the operands of `id` for a loaded vector multiplied by a
    // converted integer, and returns the id of that product or 0. The depth limit ends the search
    // in long chains and in phi cycles.
    uint32_t scaled_load(uint32_t id, int depth) {
        if (id >= bound || !def[id] || depth >= 15) return 0;
        const uint32_t *w = out.data() + def[id];
        uint32_t op = op_of(w[0]), wc = count_of(w[0]);
        if (op == OpVectorTimesScalar && wc >= 5 && def_op(w[3]) == OpLoad && def_op(w[4]) == OpConvertSToF) return id;
        if (op < OpFirstValue && op != OpExtInst) return 0;
        // Words 3 and 4 of an OpExtInst are the instruction set and the number of its function, so
        // its operands start at word 5.
        for (uint32_t i = op == OpExtInst ? 5 : 3; i < wc; i++)
            if (uint32_t x = scaled_load(w[i], depth + 1)) return x;
        return 0;
    }

    // X and the conversion in one block, X first: no label between them in word order.
    bool same_block_before(uint32_t x_pos, uint32_t conv_pos) {
        if (x_pos > conv_pos) return false;
        for (uint32_t at = x_pos; at < conv_pos;) {
            uint32_t wc = count_of(out[at]);
            if (wc == 0) return false;
            if (op_of(out[at]) == OpLabel) return false;
            at += wc;
        }
        return true;
    }

    // Looks for a / (float(size) * s), where size comes from OpImageQuerySizeLod and a contains X
    // = loaded * float(integer), and rewrites it to a / (X * s). Only one word is overwritten, so
    // lengths and the positions in `def` stay valid while the walk goes on.
    void division_fix() {
        def.assign(bound, 0);
        bool in_body = false;
        walk(out.data(), out.size(), [&](uint64_t at, uint32_t op, uint32_t wc) {
            const uint32_t *w = out.data() + at;
            if (op == OpFunction) in_body = true;
            if (!in_body || wc < 4) return true;
            // These instructions have no result id; their word 2 is an ordinary operand, and
            // recording it would replace the position of a real definition.
            if (op != OpStore && op != OpLoopMerge && op != OpSelectionMerge && op != OpBranchConditional &&
                op != OpSwitch && w[2] < bound)
                def[w[2]] = (uint32_t)at;
            if (op != OpFDiv || wc < 5) return true;
            uint32_t denom = w[4];
            if (def_op(denom) != OpVectorTimesScalar) return true;
            uint32_t vts = def[denom];
            if (count_of(out[vts]) < 5 || def_op(out[vts + 3]) != OpConvertSToF) return true;
            uint32_t conv = def[out[vts + 3]];
            if (count_of(out[conv]) < 4 || def_op(out[conv + 3]) != OpImageQuerySizeLod) return true;
            uint32_t x = scaled_load(w[3], 0);
            // X may stand in only if it is computed before the conversion in the same block, so
            // that it is available wherever the conversion was, and has the same result type, so
            // that the multiplication stays well typed.
            if (!x || !same_block_before(def[x], conv) || out[def[x] + 1] != out[conv + 1]) return true;
            // Only the denominator's multiplication takes X: other uses of the
            // conversion keep the texture's size.
            out[vts + 3] = x;
            changes++;
            return true;
        });
    }

    // ---- NonUniform ----------------------------------------------------------------------

    void nonuniform() {
        struct Entry {
            uint32_t op = 0, pos = 0;
            uint8_t listed = 0;
        };
        std::vector<Entry> t(bound);
        std::vector<uint32_t> listed;
        uint64_t cap_end = 5, first_type = 0;
        const uint32_t *c = out.data();
        walk(c, out.size(), [&](uint64_t at, uint32_t op, uint32_t wc) {
            const uint32_t *w = c + at;
            if (op == OpCapability) cap_end = at + wc;
            if (op >= 19 && op <= 39 && !first_type) first_type = at;
            if (op >= 19 && op <= 33 && wc >= 2 && w[1] != 0 && w[1] < bound) t[w[1]] = {op, (uint32_t)at, 0};
            if ((op == OpConstant || op == OpVariable) && wc >= 3 && id_ok(w[2])) t[w[2]] = {op, (uint32_t)at, 0};
            if ((op == OpAccessChain || op == OpInBoundsAccessChain) && wc >= 5 && w[3] < bound && w[4] < bound &&
                w[2] < bound) {
                // A chain counts when its base is a Uniform variable whose pointer leads to an
                // array and its first index isn't an OpConstant. Everything else returns early and
                // is left undecorated.
                const Entry &base = t[w[3]];
                if (base.op != OpVariable || count_of(c[base.pos]) < 4 || c[base.pos + 3] != kUniform) return !bad;
                uint32_t ptr = c[base.pos + 1];
                if (ptr >= bound || t[ptr].op != OpTypePointer || count_of(c[t[ptr].pos]) < 4) return !bad;
                uint32_t pointee = c[t[ptr].pos + 3];
                if (pointee >= bound || t[pointee].op != OpTypeArray || t[w[4]].op == OpConstant) return !bad;
                if (!t[w[4]].listed) {
                    t[w[4]].listed = 1;
                    listed.push_back(w[4]);
                }
                if (!t[w[2]].listed) {
                    t[w[2]].listed = 1;
                    listed.push_back(w[2]);
                }
            }
            return !bad;
        });
        // The insertion needs a first type after the last capability; with none, or with the two
        // out of order, the pieces below would be cut wrongly, so the module is left as it is.
        if (bad || listed.empty() || !first_type || first_type < cap_end) return;
        static const char kExt[28] = "SPV_EXT_descriptor_indexing";
        std::vector<uint32_t> m;
        m.reserve(out.size() + 12 + 3 * listed.size());
        m.insert(m.end(), out.begin(), out.begin() + cap_end);
        m.insert(m.end(), {head(2, OpCapability), kCapShaderNonUniform, head(2, OpCapability), kCapUboArrayNonUniform});
        m.push_back(head(8, OpExtension));
        uint32_t ext[7];
        memcpy(ext, kExt, sizeof ext);
        m.insert(m.end(), ext, ext + 7);
        // SPIR-V fixes the order of sections: capabilities, extensions, later the decorations,
        // then types. So the existing words are split at the end of the capabilities and again at
        // the first type.
        m.insert(m.end(), out.begin() + cap_end, out.begin() + first_type);
        for (uint32_t id : listed) m.insert(m.end(), {head(3, OpDecorate), id, DecNonUniform});
        m.insert(m.end(), out.begin() + first_type, out.end());
        out.swap(m);
        changes++;
    }

    // The later steps edit `out`, so copy has to come first; a fragment module takes the division
    // step and any other may take the NonUniform one. With no change counted, or once an id is out
    // of range, `out` is dropped and the caller keeps its own module.
    uint32_t *run(uint64_t *out_words) {
        types.resize(bound);
        scan();
        if (!bad) copy();
        if (!bad && fragment) division_fix();
        if (!bad && !fragment && vk_spirv_nonuniform == 1) nonuniform();
        if (bad) {
            rt_log("[shader] a module names ids at or above its bound %u: given to the driver unchanged\n", bound);
            return nullptr;
        }
        if (!changes) return nullptr;
        uint32_t *result = static_cast<uint32_t *>(malloc(out.size() * sizeof(uint32_t)));
        if (!result) return nullptr;
        memcpy(result, out.data(), out.size() * sizeof(uint32_t));
        *out_words = out.size();
        return result;
    }
};

} // namespace

uint32_t *vk_spirv_fix(const uint32_t *code, uint64_t words, uint64_t *out_words) {
    // The header is 5 words, with the magic number first and the id bound at index 3. The bound
    // sizes the id tables, so it is checked before they are allocated; a byte-swapped module fails
    // the magic test.
    if (!code || words < 5 || code[0] != 0x07230203u || code[3] > VK_SPIRV_MAX_BOUND) return nullptr;
    try {
        Fixer f{code, words, code[3]};
        return f.run(out_words);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
