// The multipart/form-data body of an upload: whatever the field names, file names
// and values, a server that splits the body at its boundary lines finds exactly
// the parts that were written, each with its own header and its value unchanged.
// Input: taken apart by FuzzedDataProvider into the boundary seed and the parts.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "crash/sending/multipart.h"
#include "fuzz_check.h"

namespace {

// How a header parameter must look: no line ends, quotes as %22.
std::string Escaped(std::string text) {
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }), text.end());
    for (size_t at = text.find('"'); at != std::string::npos; at = text.find('"', at + 3)) text.replace(at, 1, "%22");
    return text;
}

std::string Piece(FuzzedDataProvider& in, const std::string& boundary) {
    // Pieces that look like the structure: line ends, dashes, a boundary of an
    // earlier choice, header text.
    switch (in.ConsumeIntegralInRange(0, 5)) {
        case 0: return "\r\n";
        case 1: return "--";
        case 2: return boundary;
        case 3: return "\"; filename=\"x\"\r\nContent-Type: text/html\r\n\r\n";
        default: return in.ConsumeRandomLengthString(40);
    }
}

std::string Field(FuzzedDataProvider& in, const std::string& boundary) {
    std::string text;
    const int pieces = in.ConsumeIntegralInRange(0, 6);
    for (int i = 0; i < pieces; ++i) text += Piece(in, boundary);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const unsigned seed = in.ConsumeIntegral<unsigned>();
    // The boundary a body without parts would get: the fields may contain it.
    const std::string likely = crash::ChooseBoundary({}, seed);
    std::vector<crash::FormPart> parts(in.ConsumeIntegralInRange(0, 5));
    for (crash::FormPart& part : parts) {
        part.name = Field(in, likely);
        part.value = Field(in, likely);
        if (in.ConsumeBool()) part.fileName = Field(in, likely);
    }
    const std::string boundary = crash::ChooseBoundary(parts, seed);
    FUZZ_CHECK(!boundary.empty() && boundary.size() <= 70);  // RFC 2046 allows 1 to 70 characters
    FUZZ_CHECK(boundary.find_first_of("\r\n\" ") == std::string::npos);
    const std::string body = crash::MultipartBody(parts, boundary);

    // Split the way a server does: the body opens with "--boundary"; every later
    // delimiter is "\r\n--boundary"; "--" after the last one closes the body.
    const std::string open = "--" + boundary;
    const std::string delimiter = "\r\n" + open;
    FUZZ_CHECK(body.compare(0, open.size(), open) == 0);
    std::vector<std::string> found;
    size_t at = open.size();
    for (;;) {
        if (body.compare(at, 2, "--") == 0) {
            FUZZ_CHECK(body.compare(at, std::string::npos, "--\r\n") == 0);  // nothing after the close
            break;
        }
        FUZZ_CHECK(body.compare(at, 2, "\r\n") == 0);
        const size_t next = body.find(delimiter, at + 2);
        FUZZ_CHECK(next != std::string::npos);
        found.push_back(body.substr(at + 2, next - at - 2));
        at = next + delimiter.size();
    }
    FUZZ_CHECK(found.size() == parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
        const crash::FormPart& part = parts[i];
        std::string head = "Content-Disposition: form-data; name=\"" + Escaped(part.name) + "\"";
        if (!part.fileName.empty()) {
            head += "; filename=\"" + Escaped(part.fileName) + "\"\r\nContent-Type: text/plain; charset=utf-8";
        }
        // The head ends at the first empty line; the value is the rest, unchanged.
        const size_t headEnd = found[i].find("\r\n\r\n");
        FUZZ_CHECK(headEnd != std::string::npos);
        FUZZ_CHECK(found[i].substr(0, headEnd) == head);
        FUZZ_CHECK(found[i].substr(headEnd + 4) == part.value);
    }
    return 0;
}
