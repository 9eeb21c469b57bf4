// Tests parse what they like.
void check(const std::string& body) {
  auto a = nlohmann::json::parse(body);
}
