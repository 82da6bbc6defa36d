-- +goose Up
CREATE TABLE public.commands (
	id varchar(36) NOT NULL,
	command_json jsonb NOT NULL DEFAULT '{}'::jsonb,
	CONSTRAINT commands_pkey PRIMARY KEY (id)
);
