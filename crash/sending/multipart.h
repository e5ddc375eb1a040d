// The multipart/form-data body of a bug report upload.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace crash {

// One part of a multipart/form-data body: a plain form field, or a file part
// when fileName is set (of contentType, plain UTF-8 text when that is empty).
struct FormPart {
    FormPart() = default;
    FormPart(std::string partName, std::string partValue, std::string partFileName, std::string partContentType = "")
        : name(std::move(partName)),
          value(std::move(partValue)),
          fileName(std::move(partFileName)),
          contentType(std::move(partContentType)) {}
    std::string name;
    std::string value;
    std::string fileName;
    std::string contentType;
};

// A boundary that occurs in none of the parts.
std::string ChooseBoundary(const std::vector<FormPart>& parts, unsigned seed);

// The body of a multipart/form-data request with that boundary.
std::string MultipartBody(const std::vector<FormPart>& parts, const std::string& boundary);

}  // namespace crash
