-- +goose Up
-- The administrator's password hash is bound as $1 from the database settings.
INSERT INTO public.users (id, username, surname, "name", patronymic, pswd_hash, enabled, hidden, "group", created, updated)
VALUES ('04950ce0-5289-42eb-800e-06757a222568', 'admin', 'admin', 'admin', 'admin', $1, true, false, 'admin', now(), now())
ON CONFLICT (username) DO NOTHING;
