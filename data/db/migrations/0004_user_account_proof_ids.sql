-- The id of the registration proof that created or last refreshed a local account: a proof is accepted
-- once, so a copied proof cannot register the account a second time.
ALTER TABLE user_accounts ADD COLUMN registration_proof_id TEXT;
CREATE UNIQUE INDEX user_accounts_registration_proof ON user_accounts (registration_proof_id)
    WHERE registration_proof_id IS NOT NULL;
