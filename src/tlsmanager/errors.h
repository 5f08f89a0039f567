// Package tlsmanager: the TLS directory's certificates and keys, and the access-key file
// that carries a client's root certificate, client certificate and key under a password.
#pragma once

#include "errors/errors.h"

namespace varkoll::tlsmanager {

extern const errors::Error ErrBadPemFile;  // "bad pem file": a file holds no PEM block
extern const errors::Error ErrBadData;     // "bad data": the base of every access-key refusal

}  // namespace varkoll::tlsmanager
