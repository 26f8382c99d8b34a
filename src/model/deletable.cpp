/*
 * Carries a folder's name and byte size unchanged for later reading.
 */
#include "model/deletable.h"

Deletable::Deletable(const QString &name, qint64 size) : name_(name), size_(size) {}
