// Each way of parsing JSON outside the one reader, which the check names.
#include <nlohmann/json.hpp>
#include <sstream>

void reads(const std::string& body) {
  auto a = nlohmann::json::parse(body);
  auto b = nlohmann::ordered_json::parse(body, nullptr, false);
  bool c = json::accept(body);
  nlohmann::json::sax_parse(body.begin(), body.end(), &sax);
  auto d = nlohmann::json::from_cbor(body);
  std::istringstream in(body);
  nlohmann::json e;
  in >> e;
  int shifted = 1 >> 2;  // a shift is no read
  // json::parse(body) in a comment is none either
}
