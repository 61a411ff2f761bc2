#include "openssl_setup.h"

#ifdef VELMOR_HAVE_OPENSSL_CRYPTO
#include <openssl/crypto.h>
#endif

bool initialiseOpenSsl()
{
#ifdef VELMOR_HAVE_OPENSSL_CRYPTO
    // Configuration loading runs once per process: after this, the calls that would load it
    // (Qt's TLS back end on Linux among them) find it done.
    return OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
#else
    return true;
#endif
}
