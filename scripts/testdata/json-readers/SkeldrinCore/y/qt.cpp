// The app's Qt parses outside its adapter.
QJsonDocument read(const QByteArray& body) {
  const QJsonDocument doc = QJsonDocument::fromJson(body);
  return QJsonDocument(QCborValue::fromCbor(body).toMap().toJsonObject());
}
