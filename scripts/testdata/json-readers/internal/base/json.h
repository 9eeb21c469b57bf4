// The one reader parses.
template <class J>
J ReadJSON(std::string_view text) {
  return J::parse(text);
}
