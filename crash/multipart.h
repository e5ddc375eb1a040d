// The multipart/form-data body of a bug report upload.
#pragma once
#include <string>
#include <vector>

namespace crash {

// One part of a multipart/form-data body: a plain form field, or a file part
// when fileName is set.
struct FormPart {
    std::string name;
    std::string value;
    std::string fileName;
};

// A boundary that occurs in none of the parts.
std::string ChooseBoundary(const std::vector<FormPart>& parts, unsigned seed);

// The body of a multipart/form-data request with that boundary.
std::string MultipartBody(const std::vector<FormPart>& parts, const std::string& boundary);

}  // namespace crash
