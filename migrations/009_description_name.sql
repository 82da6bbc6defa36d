-- +goose Up
ALTER TABLE public.commands ADD COLUMN "name" text NOT NULL DEFAULT ''::text;
ALTER TABLE public.commands ADD COLUMN "description" text NOT NULL DEFAULT ''::text;
