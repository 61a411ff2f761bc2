#pragma once

// Initialises OpenSSL without reading any configuration file. Call it at the top of main, before
// any other OpenSSL call: OpenSSL otherwise reads openssl.cnf from its built-in folder at the
// first algorithm lookup and loads whatever provider or engine library that file names. On
// Windows that folder is a drive-relative path any local user can create (\opt\...\ssl on the
// current drive). Velmor needs no OpenSSL configuration anywhere. False when OpenSSL failed to
// initialise; true in a build without OpenSSL.
bool initialiseOpenSsl();
