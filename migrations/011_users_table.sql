-- +goose Up
CREATE TABLE public.users (
	id varchar(36) NOT NULL,
	username varchar NOT NULL,
	surname varchar NOT NULL,
	"name" varchar NOT NULL,
	patronymic varchar NOT NULL,
	pswd_hash varchar NOT NULL,
	enabled bool NOT NULL DEFAULT true,
	hidden bool NOT NULL DEFAULT false,
	created timestamptz NOT NULL DEFAULT '0001-01-01 00:00:00+02:30:17'::timestamp with time zone,
	updated timestamptz NOT NULL DEFAULT '0001-01-01 00:00:00+02:30:17'::timestamp with time zone,
	CONSTRAINT users_pkey PRIMARY KEY (id),
	CONSTRAINT users_username_key UNIQUE (username)
);
