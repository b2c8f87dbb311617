// The shader rewrites over small modules written in SPIR-V assembly: each case's
// output must pass the validator for Vulkan and hold the rewritten words.
#include "vk/device.h"
#include "vk/spirv_fix.h"

#include <gtest/gtest.h>
#include <spirv-tools/libspirv.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Turns small modules of SPIR-V assembly into words, passes them to vk_spirv_fix and reads the
// result back as text, so that a test can search for exact lines. The generators blocks(),
// fragment() and indexed_blocks() supply the source, and fixed() assembles, rewrites, validates
// and disassembles it. An empty string from fixed() stands for a null result, which means that the
// module needed no change. The test of damaged modules goes round fixed() and edits the words
// itself. The non-uniform test also switches the global vk_spirv_nonuniform, which it puts back at
// its end.
std::vector<uint32_t> assemble(const std::string &text) {
    spv_context ctx = spvContextCreate(SPV_ENV_UNIVERSAL_1_3);
    spv_binary bin = nullptr;
    spv_diagnostic diag = nullptr;
    spv_result_t r = spvTextToBinary(ctx, text.data(), text.size(), &bin, &diag);
    std::vector<uint32_t> words;
    // The words are copied out because the binary is destroyed below. On a syntax error the test
    // is marked failed and the function goes on to return an empty vector.
    if (r == SPV_SUCCESS) words.assign(bin->code, bin->code + bin->wordCount);
    else ADD_FAILURE() << "assembly: " << (diag ? diag->error : "?");
    spvBinaryDestroy(bin);
    spvDiagnosticDestroy(diag);
    spvContextDestroy(ctx);
    return words;
}

// Friendly names print an id by its OpName, and without one by a name made up from its type or
// number, so an id that a test searches for needs an OpName in its source. No indent is asked for,
// so lines start at column 0 and a search may span a line break.
std::string disassemble(const uint32_t *words, size_t n) {
    spv_context ctx = spvContextCreate(SPV_ENV_UNIVERSAL_1_3);
    spv_text text = nullptr;
    spvBinaryToText(ctx, words, n, SPV_BINARY_TO_TEXT_OPTION_FRIENDLY_NAMES, &text, nullptr);
    std::string s = text ? std::string(text->str, text->length) : "";
    spvTextDestroy(text);
    spvContextDestroy(ctx);
    return s;
}

// Returns an empty string for a valid module and the validator's message otherwise. The rules are
// those of Vulkan 1.1, which takes SPIR-V up to 1.3, the version assemble() writes.
std::string validate(const uint32_t *words, size_t n) {
    spv_context ctx = spvContextCreate(SPV_ENV_VULKAN_1_1);
    spv_const_binary_t bin = {words, n};
    spv_diagnostic diag = nullptr;
    spv_result_t r = spvValidate(ctx, &bin, &diag);
    std::string s = r == SPV_SUCCESS ? "" : (diag ? diag->error : "invalid");
    spvDiagnosticDestroy(diag);
    spvContextDestroy(ctx);
    return s;
}

// The search resumes one character after the last match, so overlapping matches count too: "aa" is
// found three times in "aaaa".
size_t occurrences(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
    return n;
}

// The fixed module's text (empty for no change); the output must validate.
std::string fixed(const std::string &source) {
    std::vector<uint32_t> in = assemble(source);
    uint64_t n = 0;
    uint32_t *out = vk_spirv_fix(in.data(), in.size(), &n);
    // A null result is turned into "" before n is used, so n counts words just where there is a
    // module to read.
    if (!out) return "";
    std::string error = validate(out, n);
    // EXPECT and not ASSERT, since ASSERT needs a void function. After a failed validation the
    // text is still returned, so the caller's own searches run as well.
    EXPECT_EQ(error, "") << disassemble(out, n);
    std::string text = disassemble(out, n);
    // The rewritten module belongs to the caller and is released with free().
    free(out);
    return text;
}

// Two uniform blocks sharing an array type, each member decorated ArrayStride; a
// matrix member with MatrixStride and the given layout words.
std::string blocks(const std::string &matrix_layout) {
    // Member 0 is an array of four 16-byte vectors, which is why the matrix after it sits at
    // Offset 64. The argument is spliced in among the decorations, so it has to be empty or a
    // whole decoration line.
    return R"(
OpCapability Shader
OpMemoryModel Logical GLSL450
OpEntryPoint Vertex %main "main"
OpName %arr "arr"
OpName %Block "Block"
OpDecorate %Block Block
OpMemberDecorate %Block 0 Offset 0
OpMemberDecorate %Block 0 ArrayStride 16
OpMemberDecorate %Block 1 Offset 64
OpMemberDecorate %Block 1 MatrixStride 16
)" + matrix_layout + R"(
OpDecorate %Block2 Block
OpMemberDecorate %Block2 0 Offset 0
OpMemberDecorate %Block2 0 ArrayStride 16
OpDecorate %u DescriptorSet 0
OpDecorate %u Binding 0
OpDecorate %u2 DescriptorSet 0
OpDecorate %u2 Binding 1
%void = OpTypeVoid
%fn = OpTypeFunction %void
%float = OpTypeFloat 32
%v4 = OpTypeVector %float 4
%m4 = OpTypeMatrix %v4 4
%uint = OpTypeInt 32 0
%c4 = OpConstant %uint 4
%arr = OpTypeArray %v4 %c4
%Block = OpTypeStruct %arr %m4
%Block2 = OpTypeStruct %arr
%pB = OpTypePointer Uniform %Block
%pB2 = OpTypePointer Uniform %Block2
%u = OpVariable %pB Uniform
%u2 = OpVariable %pB2 Uniform
%main = OpFunction %void None %fn
%l = OpLabel
OpReturn
OpFunctionEnd
)";
}

TEST(SpirvFix, HeaderChecksAndDamagedModules) {
    std::vector<uint32_t> good = assemble(blocks(""));
    uint64_t n = 0;
    // Four words are fewer than the five of a SPIR-V header.
    EXPECT_EQ(vk_spirv_fix(good.data(), 4, &n), nullptr);
    std::vector<uint32_t> bad = good;
    // The magic number with its four bytes reversed, as a module of the other byte order would
    // show it. It is refused, not swapped.
    bad[0] = 0x03022307;
    EXPECT_EQ(vk_spirv_fix(bad.data(), bad.size(), &n), nullptr);
    bad = good;
    // Word 3 of the header is the id bound, one more than the highest id allowed. One past the
    // maximum is refused.
    bad[3] = VK_SPIRV_MAX_BOUND + 1;
    EXPECT_EQ(vk_spirv_fix(bad.data(), bad.size(), &n), nullptr);
    // A bound below the ids the module names: refused, never read past its tables.
    bad = good;
    bad[3] = 3;
    EXPECT_EQ(vk_spirv_fix(bad.data(), bad.size(), &n), nullptr);
    // Cut in the middle of an instruction: what is whole is still fixed.
    uint32_t *out = vk_spirv_fix(good.data(), good.size() - 3, &n);
    // The module ends with a two-word OpLabel, OpReturn and OpFunctionEnd of one word each, so
    // dropping three words cuts the OpLabel in half. The decorations stand well before that, and a
    // result that isn't null shows they were still rewritten.
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out[3], good[3]); // the bound never changes
    free(out);
}

TEST(SpirvFix, MemberArrayStrideMovesToTheSharedArrayOnce) {
    std::string text = fixed(blocks("OpMemberDecorate %Block 1 RowMajor"));
    EXPECT_EQ(occurrences(text, "OpDecorate %arr ArrayStride 16"), 1u) << text;
    // This shorter search would also match the OpMemberDecorate lines, so a count of one proves
    // that both of them are gone.
    EXPECT_EQ(occurrences(text, "ArrayStride 16"), 1u);
    EXPECT_EQ(occurrences(text, "ColMajor"), 0u); // RowMajor untouched
    EXPECT_EQ(occurrences(text, "OpMemberDecorate %Block 1 RowMajor"), 1u);
}

TEST(SpirvFix, MatrixStrideAloneGetsColMajorFirst) {
    std::string text = fixed(blocks(""));
    // The search spans the line break, so it checks the order too: ColMajor has to stand directly
    // before the MatrixStride of the same member.
    EXPECT_NE(text.find("OpMemberDecorate %Block 1 ColMajor\nOpMemberDecorate %Block 1 MatrixStride 16"),
              std::string::npos)
        << text;
}

// A fragment shader with two outputs that divides by (texture size times 2). `x_block`
// is what stands between X (the loaded vector times a converted integer) and the
// conversion of the size: nothing, or a branch that X does not dominate.
enum Numerator { kXInBlock, kXInBranch, kNoScaledLoad };
// Builds the three numerators. With kXInBlock %num is X plus the loaded vector; with kXInBranch X
// is computed in block %t, which the branch may skip, and reaches %num through an OpPhi; with
// kNoScaledLoad X is still computed but %num leaves it out. Another model than Fragment drops the
// execution mode and makes %pos the built-in position.
std::string fragment(Numerator numerator, const char *model = "Fragment") {
    std::string x = "%X = OpVectorTimesScalar %v2 %vuv %k\n";
    std::string body = numerator == kXInBranch
                           ? "OpSelectionMerge %m None\nOpBranchConditional %true %t %m\n%t = OpLabel\n" + x +
                                 "OpBranch %m\n%m = OpLabel\n%num = OpPhi %v2 %X %t %vuv %l\n"
                           : x + (numerator == kXInBlock ? "%num = OpFAdd %v2 %X %vuv\n" : "%num = OpFAdd %v2 %vuv %vuv\n");
    bool frag = std::string(model) == "Fragment";
    std::string exec = frag ? "OpExecutionMode %main OriginUpperLeft\n" : "";
    std::string io = frag ? "%uv" : "%uv %pos";
    // The ids given an OpName here are the ones the test searches for by name, including the type
    // %v2 and the constant %f2.
    return std::string(R"(
OpCapability Shader
OpCapability ImageQuery
OpMemoryModel Logical GLSL450
OpEntryPoint )") + model + " %main \"main\" %o0 %o1 " + io + "\n" + exec + R"(
OpName %X "X"
OpName %v2 "v2"
OpName %f2 "f2"
OpName %size "size"
OpName %conv "conv"
OpName %den "den"
OpName %o1 "o1"
OpDecorate %o0 Location 0
OpDecorate %o1 Location 1
OpDecorate %uv Location 0
OpDecorate %pos )" + (frag ? "Location 2" : "BuiltIn Position") + R"(
OpDecorate %tex DescriptorSet 0
OpDecorate %tex Binding 0
%void = OpTypeVoid
%fn = OpTypeFunction %void
%bool = OpTypeBool
%true = OpConstantTrue %bool
%float = OpTypeFloat 32
%v2 = OpTypeVector %float 2
%v4 = OpTypeVector %float 4
%int = OpTypeInt 32 1
%v2i = OpTypeVector %int 2
%img = OpTypeImage %float 2D 0 0 0 1 Unknown
%simg = OpTypeSampledImage %img
%pimg = OpTypePointer UniformConstant %simg
%tex = OpVariable %pimg UniformConstant
%pin = OpTypePointer Input %v2
%uv = OpVariable %pin Input
%pout = OpTypePointer Output %v4
%o0 = OpVariable %pout Output
%o1 = OpVariable %pout Output
%pos = OpVariable %pout Output
%i0 = OpConstant %int 0
%i3 = OpConstant %int 3
%f2 = OpConstant %float 2
%main = OpFunction %void None %fn
%l = OpLabel
%s = OpLoad %simg %tex
%im = OpImage %img %s
%size = OpImageQuerySizeLod %v2i %im %i0
%vuv = OpLoad %v2 %uv
%k = OpConvertSToF %float %i3
)" + body + R"(
%conv = OpConvertSToF %v2 %size
%den = OpVectorTimesScalar %v2 %conv %f2
%q = OpFDiv %v2 %num %den
%other = OpFAdd %v2 %conv %conv
%q4 = OpVectorShuffle %v4 %q %other 0 1 2 3
OpStore %o0 %q4
OpStore %o1 %q4
)" + (frag ? "" : "OpStore %pos %q4\n") + R"(OpReturn
OpFunctionEnd
)";
}

TEST(SpirvFix, FragmentOutputsAndTheDivisionFix) {
    struct Case {
        Numerator numerator;
        const char *model;
        bool location_rewritten, division_fixed;
    } cases[] = {
        {kXInBlock, "Fragment", true, true},
        {kXInBranch, "Fragment", true, false}, // X does not dominate the conversion
        {kNoScaledLoad, "Fragment", true, false},
        {kXInBlock, "Vertex", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.model) + " numerator " + std::to_string(c.numerator));
        std::string text = fixed(fragment(c.numerator, c.model));
        if (!c.location_rewritten) {
            // The vertex module has the same outputs and the same division, yet comes back
            // unchanged, so there is no text to search.
            EXPECT_EQ(text, "");
            continue;
        }
        // Location 0 with Index 1 is the second source of dual-source blending, so %o1 ends up
        // beside %o0 at one location.
        EXPECT_NE(text.find("OpDecorate %o1 Location 0\nOpDecorate %o1 Index 1"), std::string::npos) << text;
        EXPECT_EQ(occurrences(text, "Location 1"), 0u);
        // Comparing the two truth values checks both ways: the divisor takes X in place of %conv
        // where that is expected, and must not do so in the other cases.
        EXPECT_EQ(text.find("%den = OpVectorTimesScalar %v2 %X %f2") != std::string::npos, c.division_fixed) << text;
        // The conversion itself and its other uses keep the texture's size.
        EXPECT_NE(text.find("%conv = OpConvertSToF %v2 %size"), std::string::npos);
        EXPECT_NE(text.find("OpFAdd %v2 %conv %conv"), std::string::npos);
    }
}

// The load of %idx is present with either index, so the two modules differ just in the operand of
// the access chain. A fragment shader's integer input has to be decorated Flat, hence the extra
// line for that model.
std::string indexed_blocks(bool constant_index, const char *model = "Vertex") {
    std::string index = constant_index ? "%i1" : "%idx";
    return std::string(R"(
OpCapability Shader
OpMemoryModel Logical GLSL450
OpEntryPoint )") + model + R"( %main "main" %idx_in %pos
)" + (std::string(model) == "Fragment" ? "OpExecutionMode %main OriginUpperLeft\n" : "") + R"(
OpName %idx "idx"
OpName %ac "ac"
OpDecorate %B Block
OpMemberDecorate %B 0 Offset 0
OpDecorate %ubos DescriptorSet 0
OpDecorate %ubos Binding 0
OpDecorate %idx_in Location 0
OpDecorate %pos )" + (std::string(model) == "Fragment" ? "Location 0\nOpDecorate %idx_in Flat" : "BuiltIn Position") + R"(
%void = OpTypeVoid
%fn = OpTypeFunction %void
%float = OpTypeFloat 32
%v4 = OpTypeVector %float 4
%int = OpTypeInt 32 1
%uint = OpTypeInt 32 0
%B = OpTypeStruct %v4
%c4 = OpConstant %uint 4
%arr = OpTypeArray %B %c4
%parr = OpTypePointer Uniform %arr
%ubos = OpVariable %parr Uniform
%pin = OpTypePointer Input %int
%idx_in = OpVariable %pin Input
%pout = OpTypePointer Output %v4
%pos = OpVariable %pout Output
%i0 = OpConstant %int 0
%i1 = OpConstant %int 1
%pv = OpTypePointer Uniform %v4
%main = OpFunction %void None %fn
%l = OpLabel
%idx = OpLoad %int %idx_in
%ac = OpAccessChain %pv %ubos )" + index + R"( %i0
%v = OpLoad %v4 %ac
OpStore %pos %v
OpReturn
OpFunctionEnd
)";
}

TEST(SpirvFix, NonUniformMarking) {
    // The switch is global to the process. The checks below are EXPECTs, which carry on after a
    // failure, so the restore in the last line is reached.
    uint8_t saved = vk_spirv_nonuniform;
    vk_spirv_nonuniform = 1;
    std::string text = fixed(indexed_blocks(false));
    EXPECT_NE(text.find("OpCapability ShaderNonUniform\nOpCapability UniformBufferArrayNonUniformIndexing\n"
                        "OpExtension \"SPV_EXT_descriptor_indexing\""),
              std::string::npos)
        << text;
    // Both the loaded index and the access chain made with it are marked. With a constant index,
    // or in a fragment shader, nothing is.
    EXPECT_NE(text.find("OpDecorate %idx NonUniform\nOpDecorate %ac NonUniform"), std::string::npos) << text;
    EXPECT_EQ(fixed(indexed_blocks(true)), "");
    EXPECT_EQ(fixed(indexed_blocks(false, "Fragment")), "");
    vk_spirv_nonuniform = 0;
    // The same module that was rewritten above comes back unchanged once the switch is off.
    EXPECT_EQ(fixed(indexed_blocks(false)), "");
    vk_spirv_nonuniform = saved;
}

} // namespace
