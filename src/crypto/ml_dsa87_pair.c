/* Recomputes an ML-DSA-87 public key from a secret key and checks that the
 * secret key is exactly what key generation would have written for it. */
#include <stdint.h>
#include <string.h>

#include <sodium.h>

#include "fips202.h"
#include "packing.h"
#include "params.h"
#include "poly.h"
#include "polyvec.h"

int zevo_mldsa87_public_from_secret(uint8_t *pk, const uint8_t *sk);

/* Key generation draws s1 and s2 with coefficients in [-ETA, ETA]; the 3-bit
 * packing can hold more, so a read key is checked for it. */
static int short_enough(const poly *p) {
    unsigned int i;
    int ok = 1;
    for (i = 0; i < N; ++i) {
        ok &= (p->coeffs[i] >= -ETA) & (p->coeffs[i] <= ETA);
    }
    return ok;
}

int zevo_mldsa87_public_from_secret(uint8_t *pk, const uint8_t *sk) {
    uint8_t rho[SEEDBYTES], tr[TRBYTES], key[SEEDBYTES], tr_again[TRBYTES];
    uint8_t sk_again[PQCLEAN_MLDSA87_CLEAN_CRYPTO_SECRETKEYBYTES];
    polyvecl mat[K];
    polyvecl s1, s1hat;
    polyveck s2, t1, t0, t0_again;
    int same;
    unsigned int i;

    PQCLEAN_MLDSA87_CLEAN_unpack_sk(rho, tr, key, &t0, &s1, &s2, sk);

    PQCLEAN_MLDSA87_CLEAN_polyvec_matrix_expand(mat, rho);
    s1hat = s1;
    PQCLEAN_MLDSA87_CLEAN_polyvecl_ntt(&s1hat);
    PQCLEAN_MLDSA87_CLEAN_polyvec_matrix_pointwise_montgomery(&t1, mat, &s1hat);
    PQCLEAN_MLDSA87_CLEAN_polyveck_reduce(&t1);
    PQCLEAN_MLDSA87_CLEAN_polyveck_invntt_tomont(&t1);
    PQCLEAN_MLDSA87_CLEAN_polyveck_add(&t1, &t1, &s2);
    PQCLEAN_MLDSA87_CLEAN_polyveck_caddq(&t1);
    PQCLEAN_MLDSA87_CLEAN_polyveck_power2round(&t1, &t0_again, &t1);
    PQCLEAN_MLDSA87_CLEAN_pack_pk(pk, rho, &t1);

    /* The stored hash of the public key, t0 and the packing of s1 and s2 must
     * all be what key generation writes: pack again and compare. */
    shake256(tr_again, TRBYTES, pk, PQCLEAN_MLDSA87_CLEAN_CRYPTO_PUBLICKEYBYTES);
    PQCLEAN_MLDSA87_CLEAN_pack_sk(sk_again, rho, tr_again, key, &t0_again, &s1, &s2);
    same = memcmp(sk_again, sk, sizeof sk_again) == 0;
    for (i = 0; i < L; ++i) {
        same &= short_enough(&s1.vec[i]);
    }
    for (i = 0; i < K; ++i) {
        same &= short_enough(&s2.vec[i]);
    }

    /* Wipe the secret intermediates. */
    sodium_memzero(sk_again, sizeof sk_again);
    sodium_memzero(key, sizeof key);
    sodium_memzero(&s1, sizeof s1);
    sodium_memzero(&s1hat, sizeof s1hat);
    sodium_memzero(&s2, sizeof s2);
    sodium_memzero(&t0, sizeof t0);
    sodium_memzero(&t0_again, sizeof t0_again);
    (void)tr;
    return same ? 0 : -1;
}
