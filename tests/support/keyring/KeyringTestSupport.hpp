#pragma once

// Helpers of the keyring cases that run under run-with-keyring (this folder):
// acting on the private Secret Service the way a user or the desktop would.

#include <gtest/gtest.h>

#include <libsecret/secret.h>

namespace nimbra::testing {

// Locks the default collection, as a screen lock or the user would. Opening it
// again would need a prompt: a session stays locked from here on.
inline void lockDefaultKeyringCollection() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_EQ(error, nullptr);
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(collection, nullptr);
    GList* objects = g_list_append(nullptr, collection);
    secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    ASSERT_EQ(error, nullptr);
    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(service);
}

} // namespace nimbra::testing
