-- +goose Up
ALTER TABLE public.commands ADD COLUMN created_at timestamptz NOT NULL DEFAULT '0001-01-01 00:00:00+02:30:17'::timestamp with time zone;
ALTER TABLE public.commands ADD COLUMN updated_at timestamptz NOT NULL DEFAULT '0001-01-01 00:00:00+02:30:17'::timestamp with time zone;
