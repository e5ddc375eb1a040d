#include "crash/sending/multipart.h"

#include <string>
#include <vector>

namespace crash {

std::string ChooseBoundary(const std::vector<FormPart>& parts, unsigned seed) {
    for (unsigned attempt = 0;; ++attempt) {
        std::string boundary = "----BugReportBoundary" + std::to_string(seed) + "x" + std::to_string(attempt);
        bool used = false;
        for (const FormPart& part : parts) used = used || part.value.find(boundary) != std::string::npos;
        if (!used) return boundary;
    }
}

namespace {
// Quotes in a header parameter are written as %22, and line ends cannot stand in
// a header at all: a name must not be able to start a header of its own.
std::string HeaderParameter(const std::string& text) {
    std::string clean;
    for (char c : text) {
        if (c == '"') {
            clean += "%22";
        } else if (c != '\r' && c != '\n') {
            clean += c;
        }
    }
    return clean;
}
}  // namespace

std::string MultipartBody(const std::vector<FormPart>& parts, const std::string& boundary) {
    std::string body;
    for (const FormPart& part : parts) {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + HeaderParameter(part.name) + "\"";
        if (!part.fileName.empty()) {
            body += "; filename=\"" + HeaderParameter(part.fileName) + "\"\r\n";
            body += "Content-Type: " + (part.contentType.empty() ? std::string("text/plain; charset=utf-8") : part.contentType);
        }
        body += "\r\n\r\n" + part.value + "\r\n";
    }
    return body + "--" + boundary + "--\r\n";
}

}  // namespace crash
